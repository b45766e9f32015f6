// The maker's three services as the library uses them.
#include <gtest/gtest.h>

#include <chrono>

#include <tavik_win32.h>

#include "model/Services.h"
#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "orvo/pc/log/MarbleLogger.h"
#include "orvo/pc/platform/ErrorHelper.h"
#include "support/LogCapture.h"

namespace {

using orvo::pc::common::utilities::PerformanceTimer;
using orvo::pc::log::LogLevel;
using orvo::pc::log::LogRecord;
using orvo::pc::log::MarbleLogger;
using orvo::pc::platform::ErrorHelper;

TEST(Logger, SinkReceivesEveryFieldOfRecordsAtOrAboveTheThreshold) {
    MarbleLogger& logger = MarbleLogger::getInstance();
    EXPECT_EQ(logger.GetThreshold(), LogLevel::Warn);
    std::vector<std::pair<LogLevel, std::wstring>> seen;
    logger.SetSink([&](const LogRecord& r) {
        seen.emplace_back(r.level, r.message);
        EXPECT_STREQ(r.file, "File");
        EXPECT_STREQ(r.function, "Fn");
        EXPECT_EQ(r.line, 12);
        EXPECT_EQ(r.component, L"Comp");
    });
    logger.Trace("File", "Fn", 12, L"Comp", L"quiet");
    logger.Warn("File", "Fn", 12, L"Comp", L"warn");
    logger.Error("File", "Fn", 12, L"Comp", L"error");
    logger.SetThreshold(LogLevel::Trace);
    logger.Trace("File", "Fn", 12, L"Comp", L"loud");
    logger.SetSink(nullptr);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(LogLevel::Warn, std::wstring(L"warn")));
    EXPECT_EQ(seen[1], std::make_pair(LogLevel::Error, std::wstring(L"error")));
    EXPECT_EQ(seen[2], std::make_pair(LogLevel::Trace, std::wstring(L"loud")));
}

TEST(Logger, DefaultLineCarriesEveryFieldAsUtf8) {
    const std::wstring component = L"ORVO.PC.TAVIK";
    const std::wstring message = L"caf\u00e9 \u2713 \U0001F600";
    const LogRecord record{0.0,       LogLevel::Error, "TouchInjectorWin8", "ns::Class::Method", 63,
                           component, message};
    const std::string line = MarbleLogger::FormatLine(record);
    EXPECT_NE(line.find(" ERROR ORVO.PC.TAVIK TouchInjectorWin8:63 ns::Class::Method: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"), std::string::npos) << line;
    // The UTC time comes first, to the millisecond.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[23], 'Z');
}

// Wide text of one code point: UTF-32 where wchar_t holds it, a surrogate pair in UTF-16.
std::wstring Wide(char32_t point) {
    std::wstring text;
    if (sizeof(wchar_t) == 2 && point >= 0x10000) {
        text += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
        text += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
        text += static_cast<wchar_t>(point);
    }
    return text;
}

// Each length of the encoding at both of its ends: a code point one past a boundary encoded in
// the shorter form is text no reader can decode.
TEST(Logger, EncodesEveryCodePointWithTheLengthItsRangeTakes) {
    const struct {
        char32_t point;
        const char* utf8;
    } cases[] = {
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0xD800, "\xef\xbf\xbd"}, // a lone surrogate is no character: the replacement one
    };
    const std::wstring component = L"C";
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.point));
        const std::wstring message = L"<" + Wide(c.point) + L">";
        const LogRecord record{0.0, LogLevel::Warn, "F", "G", 1, component, message};
        const std::string line = MarbleLogger::FormatLine(record);
        EXPECT_NE(line.find(": <" + std::string(c.utf8) + ">"), std::string::npos) << line;
    }
}

TEST(Logger, LibraryConventionSkipsEmptyMessagesAndNamesTheComponent) {
    tavik::test::LogCapture capture;
    orvo::pc::tavik::model::Log(orvo::pc::tavik::model::LogLevel::Warn, "F", "G", 1, L"");
    orvo::pc::tavik::model::Log(orvo::pc::tavik::model::LogLevel::Error, "F", "G", 2, L"count = ",
                                20, L" failed");
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].component, L"ORVO.PC.TAVIK");
    EXPECT_EQ(records[0].message, L"count = 20 failed");
    EXPECT_EQ(records[0].line, 2);
}

double Fixed(void* context) {
    return *static_cast<double*>(context);
}

TEST(Timer, IsMonotonicCountsCallsAndCanBeReplaced) {
    const uint64_t before = PerformanceTimer::CallCount();
    double last = PerformanceTimer::GetTimeStamp();
    for (int i = 0; i < 1000; ++i) {
        const double now = PerformanceTimer::GetTimeStamp();
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(PerformanceTimer::CallCount() - before, 1001u);
    double fixed = 12.5;
    PerformanceTimer::SetSource(&Fixed, &fixed);
    EXPECT_EQ(PerformanceTimer::GetTimeStamp(), 12.5);
    PerformanceTimer::SetSource(nullptr, nullptr);
    EXPECT_GE(PerformanceTimer::GetTimeStamp(), last);
}

// Time stamps are milliseconds: over a stretch the steady clock measures, the stamps advance by
// the same amount, whatever clock the timer reads (a wrong unit in its calibration is off by a
// factor of 1000). The stretch is spun, not slept, and holds both stamps.
TEST(Timer, StampsAdvanceInMillisecondsOfTheSteadyClock) {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point start = Steady::now();
    const double first = PerformanceTimer::GetTimeStamp();
    while (Steady::now() - start < std::chrono::milliseconds(20)) {
    }
    const double last = PerformanceTimer::GetTimeStamp();
    const double steadyMs =
        std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    EXPECT_GE(last - first, 0.5 * 20.0);
    EXPECT_LE(last - first, 2.0 * steadyMs);
}

TEST(ErrorText, KnownCodesHaveTextUnknownOnesNameTheirNumber) {
    for (const DWORD code :
         {ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_NOT_READY,
          ERROR_TIMEOUT, ERROR_INSUFFICIENT_BUFFER, ERROR_NO_MORE_ITEMS, ERROR_IO_PENDING,
          ERROR_IO_INCOMPLETE, ERROR_OPERATION_ABORTED, ERROR_INVALID_HANDLE, ERROR_MOD_NOT_FOUND,
          ERROR_PROC_NOT_FOUND, ERROR_DEVICE_NOT_CONNECTED, ERROR_INVALID_USER_BUFFER,
          ERROR_FILE_NOT_FOUND}) {
        const std::wstring text = ErrorHelper::FormatSystemError(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find(L"Unknown"), std::wstring::npos) << code;
        EXPECT_NE(text.back(), L'\n');
    }
    EXPECT_EQ(ErrorHelper::FormatSystemError(ERROR_INVALID_PARAMETER),
              L"The parameter is incorrect.");
    const std::wstring unknown = ErrorHelper::FormatSystemError(987654u);
    EXPECT_NE(unknown.find(L"987654"), std::wstring::npos);
}

} // namespace
