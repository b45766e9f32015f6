#include "host/InjectionCounts.h"

#include "tavik/TouchInjectorWin8.h"

namespace tavik::host {

InjectionCounts CountsOf(const orvo::pc::tavik::ITouchInjector& injector) {
    InjectionCounts counts;
    const auto* library = dynamic_cast<const orvo::pc::tavik::TouchInjectorWin8*>(&injector);
    if (library == nullptr)
        return counts;
    // The totals first and the outcomes after: an outcome never runs ahead of its frame.
    counts.handedOver = library->FramesHandedOver();
    counts.accepted = library->FramesAccepted();
    counts.acceptedAfterRetry = library->FramesAcceptedAfterRetry();
    counts.dropped = library->FramesDropped();
    counts.restarts = library->Restarts();
    counts.restartsRefused = library->RestartsRefused();
    counts.refusedNotReady = library->RefusalsNotReady();
    counts.refusedTimeout = library->RefusalsTimeout();
    counts.refusedInvalidParameter = library->RefusalsInvalidParameter();
    counts.refusedOther = library->RefusalsOther();
    counts.keepAlives = library->KeepAliveFrames();
    counts.callsAccepted = library->CallsAccepted();
    return counts;
}

std::string InjectionNotes(const InjectionCounts& counts) {
    std::string text;
    const auto add = [&text](uint64_t n, const char* one, const char* many) {
        if (n == 0)
            return;
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
    };
    add(counts.acceptedAfterRetry, "frame accepted after a retry", "frames accepted after a retry");
    if (counts.Refusals() != 0) {
        std::string codes;
        const auto code = [&codes](uint64_t n, const char* name) {
            if (n != 0)
                codes += (codes.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
        };
        code(counts.refusedNotReady, "not ready");
        code(counts.refusedTimeout, "timed out");
        code(counts.refusedInvalidParameter, "invalid parameter");
        code(counts.refusedOther, "other");
        add(counts.Refusals(), "refusal", "refusals");
        text += " (" + codes + ")";
    }
    add(counts.restarts, "restart", "restarts");
    add(counts.keepAlives, "keep-alive frame", "keep-alive frames");
    return text;
}

} // namespace tavik::host
