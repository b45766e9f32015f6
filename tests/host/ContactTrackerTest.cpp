// The forwarder's contact tracking: sequences of batches and ticks, and the injector calls they
// cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostFakes.h"
#include "host/ContactTracker.h"

namespace {

using tavik::host::ContactEvent;
using tavik::host::ContactEventKind;
using tavik::host::ContactTracker;
using tavik::host::EndReason;
using tavik::host::TrackerSettings;
using tavik::test::RecordingInjector;
using tavik::test::Sample;
using tavik::test::TouchEvent;

// A 1000 x 1000 screen, so that sensor position 0.25 is pixel 250.
TrackerSettings Square() {
    // Fields other than the target keep their defaults, so the times in these tests (a frame
    // repeated after 40 ms, release after 100 ms without a batch) rest on the defaults of
    // TrackerSettings and change with them.
    TrackerSettings settings;
    settings.target = {0, 0, 1000, 1000};
    return settings;
}

// One call on the tracker together with the injector calls it must cause. An empty `calls` is an
// expectation too: the step must leave the injector alone.
struct Step {
    enum Kind { Batch, Tick, EndAll } kind;
    double atMs;
    std::vector<TouchEvent> samples;
    std::vector<std::string> calls; // what the step makes the tracker call, in order
};

Step B(double at, std::vector<TouchEvent> samples, std::vector<std::string> calls) {
    return Step{Step::Batch, at, std::move(samples), std::move(calls)};
}
Step T(double at, std::vector<std::string> calls) {
    return Step{Step::Tick, at, {}, std::move(calls)};
}

// The name doubles as the gtest parameter name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// gtest finds this by argument-dependent lookup and shows the name in failure messages; without it
// the parameter would be printed as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

// Values for the touching argument of Sample, so that the table reads as finger states.
const bool down = true;
const bool above = false;

class Tracking : public testing::TestWithParam<Scenario> {};

// One tracker lives through all steps of a scenario, so each step starts from the contacts and
// times the earlier ones left behind. Times are passed in rather than read from a clock, which
// makes limits such as 99 ms against 100 ms exact.
TEST_P(Tracking, CallsTheInjectorAsExpected) {
    RecordingInjector injector;
    ContactTracker tracker(injector, Square());
    int index = 0;
    for (const Step& step : GetParam().steps) {
        ++index;
        switch (step.kind) {
        case Step::Batch:
            tracker.OnBatch(step.samples, step.atMs);
            break;
        case Step::Tick:
            tracker.OnTick(step.atMs);
            break;
        case Step::EndAll:
            tracker.EndAll(step.atMs);
            break;
        }
        // Taking the calls after each step ties them to that step. A mismatch doesn't stop the
        // loop, so one early deviation may show up again in later steps.
        EXPECT_EQ(injector.Take(), step.calls) << "step " << index << " at " << step.atMs << " ms";
    }
    EXPECT_EQ(tracker.Counters().refusedCalls, 0u);
}

// Calls read as verb, pointer id and pixel position, with "hover" when not in contact; "frame"
// closes a group. Keep-alive counts from the last frame, whether a batch or a tick sent it: after
// the batch at 85 ms, a tick at 120 is silent and one at 125 repeats the frame. Release counts
// from the last batch instead: keep-alive frames at 40 and 80 ms don't put off the removal at 100
// ms.
const Scenario scenarios[] = {
    {"NewTouchingIdGoesDown", {B(0, {Sample(5, down, 0.25, 0.5)}, {"add 0 250,500", "frame"})}},
    {"NewIdNotTouchingIsAddedInHover",
     {B(0, {Sample(5, above, 0.25, 0.5)}, {"add 0 250,500 hover", "frame"})}},
    {"MoveOnTheSurface",
     {B(0, {Sample(5, down, 0.25, 0.5)}, {"add 0 250,500", "frame"}),
      B(8, {Sample(5, down, 0.3, 0.5)}, {"move 0 300,500", "frame"})}},
    {"LiftByStatusHoversThenTouchesAgain",
     {B(0, {Sample(5, down, 0.25, 0.5)}, {"add 0 250,500", "frame"}),
      B(8, {Sample(5, above, 0.3, 0.5)}, {"move 0 300,500 hover", "frame"}),
      B(16, {Sample(5, above, 0.35, 0.5)}, {"move 0 350,500 hover", "frame"}),
      B(24, {Sample(5, down, 0.4, 0.5)}, {"move 0 400,500", "frame"})}},
    {"LiftByAbsenceGivesThePointerIdBackAfterTheFrame",
     {B(0, {Sample(5, down, 0.1, 0.1), Sample(6, down, 0.2, 0.2)},
        {"add 0 100,100", "add 1 200,200", "frame"}),
      B(8, {Sample(6, down, 0.2, 0.3)}, {"move 1 200,300", "remove 0", "frame"}),
      B(16, {Sample(6, down, 0.2, 0.3), Sample(9, down, 0.5, 0.5)},
        {"move 1 200,300", "add 0 500,500", "frame"})}},
    {"AHoveringContactThatGoesAwayIsRemovedToo",
     {B(0, {Sample(5, above, 0.1, 0.1), Sample(6, down, 0.2, 0.2)},
        {"add 0 100,100 hover", "add 1 200,200", "frame"}),
      B(8, {Sample(6, down, 0.2, 0.2)}, {"move 1 200,200", "remove 0", "frame"})}},
    {"TheNewestSampleOfAnIdCounts",
     {B(0, {Sample(5, down, 0.1, 0.1), Sample(7, down, 0.3, 0.3), Sample(5, down, 0.2, 0.2)},
        {"add 0 200,200", "add 1 300,300", "frame"})}},
    {"AnEmptyBatchChangesNothing",
     {B(0, {Sample(5, down, 0.1, 0.1)}, {"add 0 100,100", "frame"}), B(8, {}, {})}},
    {"KeepAliveWhileNoBatchComes",
     {B(0, {Sample(5, down, 0.1, 0.1)}, {"add 0 100,100", "frame"}), T(30, {}), T(40, {"frame"}),
      T(70, {}), T(80, {"frame"}), B(85, {Sample(5, down, 0.1, 0.1)}, {"move 0 100,100", "frame"}),
      T(120, {}), T(125, {"frame"})}},
    {"KeepAliveHoversALiftedContactWhereItTouched",
     {B(0, {Sample(5, down, 0.1, 0.1)}, {"add 0 100,100", "frame"}),
      B(8, {Sample(5, above, 0.3, 0.3)}, {"move 0 300,300 hover", "frame"}),
      T(48, {"move 0 100,100 hover", "frame"}), T(88, {"frame"})}},
    {"NothingToKeepAliveWithoutContacts", {T(40, {}), T(200, {})}},
    {"SilenceReleasesEveryContact",
     {B(0, {Sample(5, down, 0.1, 0.1), Sample(6, above, 0.2, 0.2)},
        {"add 0 100,100", "add 1 200,200 hover", "frame"}),
      T(40, {"frame"}), T(80, {"frame"}), T(99, {}), T(100, {"remove 0", "remove 1", "frame"}),
      T(200, {}), B(210, {Sample(6, down, 0.3, 0.3)}, {"add 0 300,300", "frame"})}},
    {"EndAllClearsAndForgets",
     {B(0, {Sample(5, down, 0.1, 0.1)}, {"add 0 100,100", "frame"}),
      Step{Step::EndAll, 8, {}, {"clear"}}, T(48, {}),
      B(50, {Sample(5, down, 0.2, 0.2)}, {"add 0 200,200", "frame"})}},
};

INSTANTIATE_TEST_SUITE_P(Batches, Tracking, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& param) {
                             return std::string(param.param.name);
                         });

// Touching fingers with ids `first` to `last`, both included. The id sets the position, so a
// finger can be recognised in the calls: id 19 is at x 0.19, which gives "190,500".
std::vector<TouchEvent> Fingers(int first, int last) {
    std::vector<TouchEvent> batch;
    for (int id = first; id <= last; ++id)
        batch.push_back(Sample(static_cast<uint8_t>(id), true, 0.01 * id, 0.5));
    return batch;
}

// A plain substring search: "add" alone matches an add of whatever pointer, while a position such
// as "200,500" finds a finger whatever its pointer id.
bool Mentions(const std::vector<std::string>& calls, const std::string& text) {
    for (const std::string& call : calls)
        if (call.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(PointerPool, AContactBeyondThePoolIsSkippedForItsWholeLifeAndCounted) {
    RecordingInjector injector;
    ContactTracker tracker(injector, Square());

    // Sensor ids 0..20: twenty pointer ids, twenty-one fingers.
    tracker.OnBatch(Fingers(0, 20), 0);
    std::vector<std::string> calls = injector.Take();
    EXPECT_EQ(calls.size(), 21u); // 20 adds and the frame
    EXPECT_TRUE(Mentions(calls, "add 19 190,500"));
    EXPECT_FALSE(Mentions(calls, "200,500")) << "sensor id 20 must not be injected";
    EXPECT_EQ(tracker.Counters().skippedContacts, 1u);

    // Finger 0 leaves; finger 20 goes on but stays skipped, even once pointer 0 is free.
    tracker.OnBatch(Fingers(1, 20), 8);
    // The second batch matters: pointer 0 is still taken in the frame that removes it, so only now
    // could finger 20 wrongly be given it.
    tracker.OnBatch(Fingers(1, 20), 16);
    calls = injector.Take();
    EXPECT_TRUE(Mentions(calls, "remove 0"));
    EXPECT_FALSE(Mentions(calls, "200,500"));
    // Still 1 after three batches with finger 20 in them: the counter counts contacts, not the
    // samples skipped.
    EXPECT_EQ(tracker.Counters().skippedContacts, 1u);

    // Finger 20 leaves; a new finger gets the pointer id that finger 0 gave back.
    std::vector<TouchEvent> batch = Fingers(1, 19);
    // Pixel 700 lies outside the 10 to 190 of the other fingers, so the add can only be this one.
    batch.push_back(Sample(42, true, 0.7, 0.5));
    tracker.OnBatch(batch, 24);
    calls = injector.Take();
    EXPECT_TRUE(Mentions(calls, "add 0 700,500"));
    EXPECT_EQ(tracker.Counters().skippedContacts, 1u);
    EXPECT_EQ(tracker.Contacts().size(), 20u);
}

TEST(PointerPool, AFullFrameStillEndsAContactBeforeItsIdServesAnother) {
    RecordingInjector injector;
    ContactTracker tracker(injector, Square());
    tracker.OnBatch(Fingers(0, 19), 0);
    // Drops the twenty adds of the first batch, which would otherwise match the search for "add"
    // below.
    injector.Take();
    // Finger 0 leaves as finger 50 arrives: the ending contact still occupies pointer 0 in this
    // frame, so a twenty-first record would be one too many.
    std::vector<TouchEvent> batch = Fingers(1, 19);
    batch.push_back(Sample(50, true, 0.9, 0.5));
    tracker.OnBatch(batch, 8);
    EXPECT_FALSE(Mentions(injector.Take(), "add"));
    EXPECT_EQ(tracker.Counters().skippedContacts, 1u);
}

TEST(ContactEvents, TellEachContactsLifeWithTheReasonItEnded) {
    RecordingInjector injector;
    ContactTracker tracker(injector, Square());
    std::vector<ContactEvent> events;
    tracker.SetObserver([&](const ContactEvent& e) { events.push_back(e); });

    // Events number contacts from 1 in order of appearance, so sensor ids 5 and 6 become contacts
    // 1 and 2.
    tracker.OnBatch({Sample(5, false, 0.1, 0.1), Sample(6, true, 0.2, 0.2)}, 0);
    tracker.OnBatch({Sample(5, true, 0.1, 0.2), Sample(6, false, 0.4, 0.4)}, 8);
    tracker.OnBatch({Sample(5, true, 0.1, 0.3)}, 16);
    // 100 ms after the batch at 16. Contact 1 is still touching and ends with Up; contact 2 was
    // already hovering when it went missing, hence Leave.
    tracker.OnTick(116);

    struct Expected {
        uint64_t contact;
        ContactEventKind kind;
        EndReason reason;
        int x;
        int y;
    };
    const std::vector<Expected> expected = {
        {1, ContactEventKind::Hover, EndReason::None, 100, 100},
        {2, ContactEventKind::Down, EndReason::None, 200, 200},
        {1, ContactEventKind::Down, EndReason::None, 100, 200},
        // The lift reports where the contact left the surface, not where it hovers now.
        {2, ContactEventKind::Lift, EndReason::None, 200, 200},
        {1, ContactEventKind::Move, EndReason::None, 100, 300},
        {2, ContactEventKind::Leave, EndReason::Absent, 200, 200},
        {1, ContactEventKind::Up, EndReason::Silence, 100, 300},
    };
    // Must be an ASSERT: the loop indexes `events` by the length of `expected`.
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].contact, expected[i].contact);
        EXPECT_EQ(events[i].kind, expected[i].kind);
        EXPECT_EQ(events[i].reason, expected[i].reason);
        EXPECT_EQ(events[i].at.x, expected[i].x);
        EXPECT_EQ(events[i].at.y, expected[i].y);
    }
}

TEST(Counting, ReportsFollowFromTheRecordsOfEachFrame) {
    RecordingInjector injector;
    ContactTracker tracker(injector, Square());
    tracker.OnBatch(Fingers(1, 4), 0);  // one report
    tracker.OnBatch(Fingers(1, 5), 8);  // two
    tracker.OnBatch(Fingers(1, 9), 16); // three
    tracker.OnBatch({}, 24);
    EXPECT_EQ(tracker.Counters().batches, 4u);
    // 4 + 5 + 9 records; the empty batch adds none, though it counts as a batch.
    EXPECT_EQ(tracker.Counters().records, 18u);
    // Four records fit one report, rounded up per frame: 4, 5 and 9 records give 1 + 2 + 3.
    // Dividing the total of 18 would give 5.
    EXPECT_EQ(tracker.Counters().reports, 6u);
    // The empty batch sends no frame.
    EXPECT_EQ(tracker.Counters().frames, 3u);
}

} // namespace
