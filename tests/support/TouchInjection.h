// Helpers for the injector's tests: the frames the simulated system received, in a form that
// compares and prints well, and the log lines of one member.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Modules.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "support/LogCapture.h"
#include "tavik/TouchInjectorWin8.h"

namespace tavik::test {

// One record of a frame as the injector fills it.
struct Sent {
    UINT32 id;
    POINTER_FLAGS flags;
    LONG x;
    LONG y;
};

inline bool operator==(const Sent& a, const Sent& b) {
    return a.id == b.id && a.flags == b.flags && a.x == b.x && a.y == b.y;
}

inline std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << "{id " << s.id << ", flags 0x" << std::hex << s.flags << std::dec << ", (" << s.x
               << ", " << s.y << ")}";
}

using Frame = std::vector<Sent>;

inline Frame Summary(const std::vector<POINTER_TOUCH_INFO>& records) {
    Frame frame;
    for (const POINTER_TOUCH_INFO& r : records)
        frame.push_back(Sent{r.pointerInfo.pointerId, r.pointerInfo.pointerFlags,
                             r.pointerInfo.ptPixelLocation.x, r.pointerInfo.ptPixelLocation.y});
    return frame;
}

// The records of every InjectTouchInput call so far, accepted or not, in call order.
inline std::vector<Frame> InjectCalls() {
    std::vector<Frame> frames;
    for (const auto& call : tavik::sim::TouchInjectionCalls())
        if (call.kind == tavik::sim::TouchInjectionCall::Kind::Inject)
            frames.push_back(Summary(call.contacts));
    return frames;
}

inline std::vector<Frame> AcceptedFrames() {
    std::vector<Frame> frames;
    for (const auto& records : tavik::sim::AcceptedTouchFrames())
        frames.push_back(Summary(records));
    return frames;
}

// Lets every delivery handed over so far run to its end.
inline void Settle() {
    ASSERT_TRUE(tavik::sim::WaitForThreadPoolIdle()) << "deliveries did not finish";
}

// What a test compares of a log record.
struct Line {
    orvo::pc::log::LogLevel level;
    int line;
    std::wstring message;
};

inline bool operator==(const Line& a, const Line& b) {
    return a.level == b.level && a.line == b.line && a.message == b.message;
}

inline std::ostream& operator<<(std::ostream& out, const Line& l) {
    std::string message;
    for (const wchar_t c : l.message)
        message += static_cast<char>(c < 0x80 ? c : '?');
    return out << "{level " << static_cast<int>(l.level) << ", line " << l.line << ", \"" << message
               << "\"}";
}

constexpr const char* injectorFunction = "orvo::pc::tavik::TouchInjectorWin8::";

// The lines logged so far by the member `member`, in order. Every line logged must carry the
// injector's file name and component, else the test fails.
inline std::vector<Line> LinesOf(const LogCapture& log, const std::string& member) {
    std::vector<Line> lines;
    for (const CapturedRecord& r : log.Records()) {
        EXPECT_EQ(r.file, "TouchInjectorWin8");
        EXPECT_EQ(r.component, L"ORVO.PC.TAVIK");
        if (r.function == injectorFunction + member)
            lines.push_back(Line{r.level, r.line, r.message});
    }
    return lines;
}

using orvo::pc::log::LogLevel;

// The touches a host made, by pointer id, from its own calls: a frame handed over with a contact
// touching that the frame before did not have touching (or that came back after it ended) starts
// one. Only the table's rule for what a call asks is here; how the injector reaches the system is
// the system's to judge (AcceptedTouchDowns).
class HostTouches {
public:
    void Added(int id, bool hover, bool result) {
        if (result)
            wanted[static_cast<UINT32>(id)] = hover ? State::Hovering : State::Touching;
    }
    void Updated(int id, bool hover, bool result) { Added(id, hover, result); }
    void Removed(int id, bool result) {
        if (result)
            wanted[static_cast<UINT32>(id)] = State::Gone;
    }
    // A frame handed over (inject_touches with contacts, clear_touches, Release's closing frame).
    void HandedOver(bool closing) {
        std::map<UINT32, State> now;
        for (auto& contact : wanted) {
            if (closing)
                contact.second = State::Gone;
            const auto before = published.find(contact.first);
            if (contact.second == State::Touching &&
                (before == published.end() || before->second != State::Touching))
                ++touches[contact.first];
            now[contact.first] = contact.second;
        }
        published.swap(now);
        for (auto contact = wanted.begin(); contact != wanted.end();)
            contact = contact->second == State::Gone ? wanted.erase(contact) : std::next(contact);
    }
    bool Empty() const { return wanted.empty(); }
    const std::map<UINT32, size_t>& Touches() const { return touches; }

private:
    enum class State { Touching, Hovering, Gone };
    std::map<UINT32, State> wanted;
    std::map<UINT32, State> published;
    std::map<UINT32, size_t> touches;
};

// The touch-downs the system accepted, by pointer id.
inline std::map<UINT32, size_t> AcceptedTouchDowns() {
    std::map<UINT32, size_t> downs;
    for (const auto& records : tavik::sim::AcceptedTouchFrames())
        for (const POINTER_TOUCH_INFO& r : records)
            if (r.pointerInfo.pointerFlags == (POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE |
                                               POINTER_FLAG_INCONTACT))
                ++downs[r.pointerInfo.pointerId];
    return downs;
}

} // namespace tavik::test
