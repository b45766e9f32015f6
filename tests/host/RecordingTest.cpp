// Recordings for bug reports: streamed to the disk as they go, in parts when long, every report
// the reader read (those that formed no frame too), with a header that says where they come
// from, and playable when cut anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <tavik_win32/sim/Machine.h>

#include "DemoRuns.h"
#include "ScratchFolder.h"
#include "host/Gesture.h"
#include "host/Recording.h"

namespace {

using tavik::host::ParsedGesture;
using tavik::host::ReportRecording;
using tavik::test::DemoArguments;
using Scratch = tavik::test::ScratchFolder;

std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

ParsedGesture Parsed(const std::string& path) {
    std::vector<std::string> messages;
    ParsedGesture parsed = tavik::host::LoadGesture(path, messages);
    for (const std::string& message : messages)
        ADD_FAILURE() << message;
    return parsed;
}

std::vector<std::vector<uint8_t>> Bytes(const std::vector<tavik::host::TimedReport>& reports) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const tavik::host::TimedReport& r : reports)
        bytes.push_back(r.bytes);
    return bytes;
}

TEST(Recording, IsOnTheDiskAtEachDrainAndGoesOnInAnotherPartWhenOneIsFull) {
    Scratch scratch;
    const std::string path = scratch.Path("rec.txt");
    ReportRecording recording(2000);
    std::string error;
    ASSERT_TRUE(recording.Open(path, false, error)) << error;
    double now = 100.0;
    recording.Start({"program: test"}, [&] { return now; });
    std::vector<std::vector<uint8_t>> sent;
    for (uint8_t i = 0; i < 40; ++i) {
        sent.push_back(std::vector<uint8_t>(i % 7 == 3 ? 0 : 20, i));
        recording.Add(sent.back().data(), sent.back().size());
        now += 8.0;
        if (i == 0) {
            ASSERT_TRUE(recording.Drain(error)) << error;
            // Before the end, as a kill would leave it: the header and the first report.
            const ParsedGesture early = Parsed(path);
            ASSERT_EQ(early.gesture.reports.size(), 1u);
            EXPECT_FALSE(early.cutShort);
        }
    }
    ASSERT_TRUE(recording.Close(error)) << error;
    EXPECT_EQ(recording.Recorded(), 40u);
    const std::vector<std::string> parts = recording.Paths();
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[1], scratch.Path("rec.2.txt"));
    std::vector<std::vector<uint8_t>> played;
    for (const std::string& part : parts) {
        const std::string text = Contents(part);
        EXPECT_LE(text.size(), 2000u) << part;
        EXPECT_EQ(text.rfind(tavik::host::recordingMark, 0), 0u) << part;
        EXPECT_NE(text.find("# program: test\n"), std::string::npos) << "each part has the header";
        for (const auto& bytes : Bytes(Parsed(part).gesture.reports))
            played.push_back(bytes);
    }
    EXPECT_EQ(played, sent) << "every report, zero-length ones too, in order";
    EXPECT_NE(Contents(path).find(" empty\n"), std::string::npos);
    EXPECT_EQ(tavik::host::RecordingPartPath("a/b.c/rec", 3), "a/b.c/rec.3");
}

// The demo's recording of the built-in gesture, cut at random points as a kill would leave it:
// every cut plays, up to its last complete line, the same reports.
TEST(Recording, CutAtRandomPointsStillPlaysUpToItsLastCompleteLine) {
    Scratch scratch;
    const std::string full = scratch.Path("full.txt");
    const tavik::test::DemoRun recorded = tavik::test::RunDemo(
        DemoArguments("--record " + full + " --svg " + scratch.Path("picture.svg")));
    ASSERT_EQ(recorded.result.exitCode, 0) << recorded.err;
    const std::string text = Contents(full);
    const std::vector<std::vector<uint8_t>> all = Bytes(Parsed(full).gesture.reports);
    ASSERT_EQ(all.size(), recorded.result.reportsInGesture);
    const size_t headerEnd = text.find("\n+") + 1;
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> cut(headerEnd + 1, text.size() - 1);
    for (int round = 0; round < 20; ++round) {
        const size_t at = cut(random);
        const std::string prefix = text.substr(0, at);
        const std::string path = scratch.Write("cut.txt", prefix);
        const size_t lines = static_cast<size_t>(
            std::count(prefix.begin() + static_cast<std::ptrdiff_t>(headerEnd), prefix.end(), '\n'));
        const ParsedGesture parsed = Parsed(path);
        ASSERT_FALSE(parsed.Failed()) << at;
        EXPECT_EQ(parsed.cutShort, prefix.back() != '\n') << at;
        const std::vector<std::vector<uint8_t>> kept = Bytes(parsed.gesture.reports);
        ASSERT_EQ(kept.size(), lines) << at;
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.begin())) << at;

        tavik::sim::Reset();
        const tavik::test::DemoRun replayed = tavik::test::RunDemo(
            DemoArguments("--replay " + path + " --svg " + scratch.Path("replay.svg")));
        EXPECT_EQ(replayed.result.reportsPlayed, lines) << at;
        EXPECT_EQ(replayed.result.reportsRead, lines) << at;
        EXPECT_EQ(replayed.err.find("simulated machine"), std::string::npos) << replayed.err;
        // A cut in the middle of a frame leaves that frame unfinished, and says so.
        if (replayed.result.exitCode != 0) {
            EXPECT_NE(replayed.err.find("the sensor never finished"), std::string::npos)
                << at << ": " << replayed.err;
        }
    }
}

// Reports that form no frame are the evidence of a framing fault: the recording has them, and
// its replay gives the reader the same reports to miscount. A frame; a further report without
// its start; a frame of 5 records whose second report is cut short, inside its first record,
// and which the next frame's start then cuts off; a zero-length packet; a frame.
TEST(Recording, KeepsTheReportsThatFormedNoFrameAndItsReplayMeetsThemAgain) {
    Scratch scratch;
    // Built with the encoder's layout: the count at byte 61.
    const auto report = [](uint8_t count, bool record) {
        std::vector<uint8_t> bytes(64, 0);
        bytes[0] = 0x01;
        if (record) {
            const uint8_t r[] = {0x03, 7, 0x00, 0x40, 0x00, 0x40, 0x89, 0x01, 0x89, 0x01, 0x40};
            std::copy(std::begin(r), std::end(r), bytes.begin() + 1);
        }
        bytes[61] = count;
        return bytes;
    };
    tavik::host::Gesture faulty;
    faulty.name = "faulty";
    double at = 0;
    for (const std::vector<uint8_t>& bytes :
         {report(1, true), report(0, true), report(5, true),
          std::vector<uint8_t>{0x01, 0x03, 0x07, 0x00}, std::vector<uint8_t>{}, report(1, true)})
        faulty.reports.push_back({at += 8.0, bytes});
    const std::string original = scratch.Write("faulty.txt", tavik::host::FormatGesture(faulty));
    const std::string recordingPath = scratch.Path("recording.txt");

    const tavik::test::DemoRun first = tavik::test::RunDemo(DemoArguments(
        "--replay " + original + " --record " + recordingPath + " --svg " +
        scratch.Path("a.svg")));
    EXPECT_EQ(first.result.exitCode, 1) << "touch data was lost on the way in";
    EXPECT_NE(first.err.find("touch data lost on the way in"), std::string::npos) << first.err;
    const ParsedGesture recorded = Parsed(recordingPath);
    EXPECT_EQ(Bytes(recorded.gesture.reports), Bytes(faulty.reports))
        << "every report as it came, at its length";

    tavik::sim::Reset();
    const tavik::test::DemoRun again = tavik::test::RunDemo(
        DemoArguments("--replay " + recordingPath + " --svg " + scratch.Path("b.svg")));
    const tavik::host::ReaderCounts& a = first.result.reader;
    const tavik::host::ReaderCounts& b = again.result.reader;
    EXPECT_TRUE(a.known && b.known);
    EXPECT_EQ(b.reportsRead, a.reportsRead);
    EXPECT_EQ(b.framesDelivered, a.framesDelivered);
    EXPECT_EQ(b.reportsWithoutFrame, a.reportsWithoutFrame);
    EXPECT_EQ(b.recordsCutShort, a.recordsCutShort);
    EXPECT_EQ(b.framesDroppedUnfinished, a.framesDroppedUnfinished);
    EXPECT_EQ(a.reportsWithoutFrame, 1u);
    EXPECT_EQ(a.recordsCutShort, 1u);
    EXPECT_EQ(a.framesDroppedUnfinished, 1u);
}

TEST(Recording, SaysWhatWhereWhenAndHow) {
    Scratch scratch;
    const std::string path = scratch.Path("recording.txt");
    const tavik::test::DemoRun run = tavik::test::RunDemo(
        DemoArguments("--record " + path + " --svg " + scratch.Path("p.svg") +
                      " --desktop -1920,0,3840,1080 --monitor 2 --rotate 180 --smooth"));
    ASSERT_EQ(run.result.exitCode, 0) << run.err;
    const std::string text = Contents(path);
    for (const char* part :
         {"# tavik recording: every report the reader read, as it read it\n",
          "# program: tavik demo 0.1.0\n", "# read from: the simulated sensor playing built-in",
          ", firmware 2.15\n", "# started: 20",
          "# desktop: 3840x1080 at -1920,0; monitors: 1 1920x1080 at 0,0 primary "
          "\\\\.\\DISPLAY1; 2 1920x1080 at -1920,0 \\\\.\\DISPLAY2\n",
          "# screen: monitor 2, 1920x1080 at -1920,0\n",
          "# mapping: turned 180 degrees, not calibrated; smoothing on; release after 100 ms\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text.substr(0, 800);
}

} // namespace
