// The injector's delivery: the queue of frames handed over, the one delivery that runs at a time
// (on a pool thread, on the pool timer's thread when the pool takes no work, or on the thread of
// Release), what the system holds, the retries and the keep-alive, and the counts.
//
// A delivery runs in the role of "the delivery": whoever sets `running` under queueLock owns the
// role's state (held pointers, the frame being sent, the incident, the lines to write) until it
// clears it again; the queue lock hands the role over, so each owner sees the last one's writes.
// The role never takes the injector's contactLock, never holds a lock while it calls the system,
// and writes its lines only once it has given the role back.
//
// Lifetime: shared by the injector and every pool callback that is submitted or running
// (`references`); the last one to let go frees it, and with it the reference to user32. So
// Release and the destructor never wait for a callback beyond their bound. The pool timer's
// callback only submits a delivery (or delivers, writing no line, when the pool takes no work),
// so it never calls into a host, and closing the timer may wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <tavik_win32.h>

#include "injection/InjectionFrames.h"
#include "tavik/TouchInjectorWin8.h"

namespace orvo::pc::tavik::injection {

// Frames that may wait at once for a slow system.
constexpr size_t queueCapacity = 256;

// The retries of a frame the system was not ready for: again after 0.1 ms, three times, within
// one delivery; then from a pool timer, 1 ms on and doubling up to 32 ms, well inside the
// system's 100 ms expiry.
constexpr int notReadyRetries = 3;
constexpr LONGLONG notReadyPauseMicroseconds = 100;
constexpr LONGLONG firstRetryMilliseconds = 1;
constexpr LONGLONG longestRetryMilliseconds = 32;
// While the system holds contacts and nothing went out for this long, the last frame goes out
// again; for this long at most after the host's last frame.
constexpr LONGLONG keepAliveMilliseconds = 50;
constexpr LONGLONG keepAliveWindowMilliseconds = 500;
// Release and destruction wait this long in all, and stop delivering this much earlier, which
// leaves a call under way and the unbinding the time to end within the bound.
constexpr LONGLONG releaseBoundMilliseconds = 250;
constexpr LONGLONG releaseTearDownMilliseconds = 5;

// A line a delivery writes once it has given the role back.
struct DeliveryLine {
    int line;
    DWORD error;   // line 107's code
    UINT32 id;     // line 218's contact
    POINT at;      // line 218's position
};

class Delivery {
public:
    struct Bindings {
        HMODULE user32;
        TouchInjectorWin8::InitializeTouchInjectionFunction initializeTouchInjection;
        TouchInjectorWin8::InjectTouchInputFunction injectTouchInput;
        TouchInjectorWin8::GetSystemMetricsFunction getSystemMetrics;
        TouchInjectorWin8::SetThreadDpiAwarenessContextFunction setThreadDpiAwarenessContext;
        int32_t maxContacts;
    };

    // Takes over the user32 reference in `bindings` (given back when the delivery goes). Null
    // when the pool timer cannot be created, with the system's error in `error`; the reference
    // is then given back.
    static Delivery* Create(const Bindings& bindings, DWORD& error);
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    void AddReference();
    // The last reference frees the delivery.
    void ReleaseReference();

    // The host's side, with the injector's contactLock held: queues `frame` (merged into the
    // last one waiting where nothing is lost) and, with `deliverSoon`, makes sure a delivery will
    // take it (Release delivers its closing frame itself). Never waits for the system; allocates
    // nothing.
    void HandOver(const Frame& frame, bool deliverSoon = true);
    // Release's: delivers what is queued, on this thread when no delivery is under way, until
    // every frame is delivered or the bound passes; then gives up the rest, unbinds the entry
    // points and cancels the timer. The lines to write are added to `out`.
    void Close(std::vector<DeliveryLine>& out);
    // The destructor's, after Close: the documented close of the pool timer (cancelled, its
    // callbacks waited for, closed), and the lines a delivery on the timer's thread left.
    void CloseTimer();
    // Writes `lines` through the logger; call with no lock held.
    static void WriteLines(std::vector<DeliveryLine>& lines);

    LONGLONG Now() const;

    struct Counts {
        std::atomic<uint64_t> handedOver{0};
        std::atomic<uint64_t> accepted{0};
        std::atomic<uint64_t> acceptedAfterRetry{0};
        std::atomic<uint64_t> dropped{0};
        std::atomic<uint64_t> restarts{0};
        std::atomic<uint64_t> restartsRefused{0};
        std::atomic<uint64_t> refusedNotReady{0};
        std::atomic<uint64_t> refusedTimeout{0};
        std::atomic<uint64_t> refusedInvalidParameter{0};
        std::atomic<uint64_t> refusedOther{0};
        std::atomic<uint64_t> keepAlives{0};
        std::atomic<uint64_t> callsAccepted{0};
    };
    // Written by the delivery and the hand-over, read by anyone without a lock.
    Counts counts;

private:
    enum class Mode { Pool, Release };
    class PhysicalPixels;
    enum class Outcome { Delivered, Stalled };

    explicit Delivery(const Bindings& bindings);
    ~Delivery();

    static VOID CALLBACK RunWork(PTP_CALLBACK_INSTANCE instance, PVOID context);
    static VOID CALLBACK TimerFired(PTP_CALLBACK_INSTANCE instance, PVOID context,
                                    PTP_TIMER timer);

    // --- the role ---
    // Delivers what is queued and, in the pool's mode, the keep-alive that is due. In Release's
    // mode, a stalled frame is tried again on this thread until `deadline`.
    void DeliverAvailable(Mode mode, LONGLONG deadline);
    // One frame until the system holds it as the host wants it, or it stalls.
    Outcome DeliverFrame(const Frame& frame);
    // One call of `derivation`, with the not-ready retries; the last answer's error.
    DWORD Send();
    // Restarts the system's injection; false when it refused (the next delivery tries again).
    bool Restart();
    // A call was accepted, or the system started afresh: no reading is in question any more.
    void ForgetRefusals();
    Desktop ReadDesktop() const;
    // Gives the role back, moving the role's lines `from` into `to`: the timer's next due,
    // published under queueLock, then the timer set. False, with the role kept, when a frame
    // came meanwhile that the role must deliver.
    bool GiveBackRole(std::vector<DeliveryLine>& from, std::vector<DeliveryLine>& to);
    // For a submitted delivery (the pool's work, or the timer's callback when the pool took
    // none): takes the role unless another holds it or Release has begun, delivers what is
    // queued and gives the role back, its lines moved to `out`. False when it took no role.
    bool DeliverAsSubmitted(std::vector<DeliveryLine>& out);
    void PauseUntil(LONGLONG until, LONGLONG deadline) const;

    // Sets the timer to what the state asks for now; serialised by timerLock, so that the
    // timer always ends set as the latest state says.
    void ArmTimer();

    // Lock order: timerLock, then queueLock. The injector's contactLock comes before both.
    std::mutex timerLock;
    std::mutex queueLock;
    // Notified whenever the role is given back or the queue changes (Release waits on it).
    std::condition_variable queueChanged;

    // The injector's, and one for each pool callback submitted or running (guarded by
    // queueLock).
    uint32_t references = 1;

    // --- set once at creation ---
    HMODULE user32;
    TouchInjectorWin8::GetSystemMetricsFunction getSystemMetrics;
    TouchInjectorWin8::SetThreadDpiAwarenessContextFunction setThreadDpiAwarenessContext;
    int32_t maxContacts;
    LONGLONG ticksPerMillisecond;
    PTP_TIMER timer;

    // --- guarded by queueLock ---
    // Cleared by Close: a delivery that finds them null sends nothing more.
    TouchInjectorWin8::InitializeTouchInjectionFunction initializeTouchInjection;
    TouchInjectorWin8::InjectTouchInputFunction injectTouchInput;
    Frame frames[queueCapacity]; // a ring: `queued` frames from `first`
    size_t first = 0;
    size_t queued = 0;
    bool submitted = false; // a work item is submitted and has not started
    bool running = false;   // the role is taken
    bool inFlight = false;  // the first frame is being sent: nothing merges into it
    bool closing = false;   // Release has begun: nothing more is submitted
    bool kick = false;      // the pool took no work: the timer delivers at once
    uint64_t handOverSerial = 0;
    LONGLONG retryAt = 0;     // a stalled frame is tried again then (0: none)
    LONGLONG keepAliveAt = 0; // the keep-alive is due then (0: none)
    // --- guarded by timerLock ---
    LONGLONG armedAt = 0;     // what the timer is set to (0: not set)

    // Read by a delivery before each call: Release's bound has passed.
    std::atomic<bool> abandon{false};

    // --- the role's own (see above) ---
    Held held;
    // Pointers the system may hold although `held` says it does not: the frame's afresh reading
    // left them out (it ended them). A call the system accepts with one of them settles it; a
    // restart or a display change settles them all.
    Doubted doubt;
    // The frame less the doubted pointers' ids, for the call that ends them.
    Frame endingDoubt;
    // How often a call of each reading was refused since the system last accepted one, the
    // reading the last call took, and whether afresh has put what was held before in doubt.
    uint32_t refusedAs[readingCount] = {};
    Reading reading = Reading::AsIs;
    bool beforeDoubted = false;
    Frame working;
    Frame lastDelivered;
    Derivation derivation;
    Desktop lastDesktop{0, 0, 0, 0};
    bool restartPending = false;
    bool metRefusal = false;
    LONGLONG retryMilliseconds = firstRetryMilliseconds;
    LONGLONG lastAcceptedAt = 0;
    // A keep-alive the system did not take is tried again no sooner than this.
    LONGLONG keepAliveRetryAt = 0;
    LONGLONG lastHostFrameAt = 0;
    uint64_t seenHandOverSerial = 0;
    // One incident (from the first refusal to the next accepted call) writes each kind once.
    bool loggedNotReady = false;
    bool loggedRestart = false;
    bool loggedRestartFailed = false;
    bool loggedUnhandled = false;
    // The entry points as the role took them from the queue.
    TouchInjectorWin8::InjectTouchInputFunction inject = nullptr;
    TouchInjectorWin8::InitializeTouchInjectionFunction initialize = nullptr;
    std::vector<DeliveryLine> lines;
    // Lines of a delivery on the timer's thread, which writes none: the next one writes them,
    // or Release, or the destructor (the role's own; under queueLock while no role is taken).
    std::vector<DeliveryLine> owedLines;
};

} // namespace orvo::pc::tavik::injection
