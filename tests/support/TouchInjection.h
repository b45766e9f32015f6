// Helpers for the injector's tests: the frames the simulated system received, in a form that
// compares and prints well, and the log lines of one member.
#pragma once

#include <gtest/gtest.h>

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

} // namespace tavik::test
