// The reader's calls from several threads at once: a table of interleavings, each driven step by
// step by consumers that block until the test lets them go and by the machine's virtual clock
// (Open's pauses and a transfer's duration run on it), each ending with the reader closed or
// fully open (both handles valid and a report pumped), nothing held that should not be, and no
// call left hanging. TSan runs the same table.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/Eventually.h"
#include "support/RecordingConsumer.h"
#include "support/Reports.h"
#include "support/SensorReader.h"

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;
using tavik::sim::AttachUsbDevice;
using tavik::sim::TouchSensorDescription;
using tavik::sim::UsbDevice;
using tavik::test::Contact;
using tavik::test::Eventually;
using tavik::test::MakeReport;
using tavik::test::OpenHandles;
using tavik::test::RecordingConsumer;
using tavik::test::SensorReader;

constexpr uint8_t sensorPipe = 0x81;
// Real time, as a guard only: a call that has not returned by then hangs.
constexpr auto hangs = std::chrono::seconds(10);

template <typename T> bool Returns(std::future<T>& call) {
    return call.wait_for(hangs) == std::future_status::ready;
}

// Runs `call` on a thread of its own.
template <typename Call> auto OnItsOwnThread(Call call) {
    return std::async(std::launch::async, std::move(call));
}

// A consumer that blocks in every call until the test lets it go, after telling that it is
// there: the pump is then busy in its consumer for as long as the test wants.
class BlockingConsumer : public RecordingConsumer {
public:
    BlockingConsumer() {
        onBatch = [this](std::vector<TouchEvent>&) {
            if (inside)
                inside();
            entered.set_value();
            release.get_future().wait();
        };
    }
    // Waits until the pump is inside the consumer.
    bool Entered() { return entered.get_future().wait_for(hangs) == std::future_status::ready; }
    void Release() { release.set_value(); }

    // Runs inside the call, before it blocks.
    std::function<void()> inside;

private:
    std::promise<void> entered;
    std::promise<void> release;
};

// A reader on one sensor with a pump run on a thread of its own, busy in a blocking consumer.
struct Scene {
    Scene() : sensor(AttachUsbDevice(TouchSensorDescription())) {}

    bool OpenAndPumpIntoTheConsumer(SensorReader& pumped) {
        if (pumped.Open() != 1)
            return false;
        pumped.SetPumpingDataStatus(1);
        run = OnItsOwnThread([&pumped, this] { return pumped.PumpData(&consumer); });
        sensor.WaitForPendingReads();
        sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
        return consumer.Entered();
    }

    UsbDevice sensor;
    std::unique_ptr<SensorReader> reader = std::make_unique<SensorReader>();
    BlockingConsumer consumer;
    std::future<int> run;
};

// The reader is either closed, holding nothing, or fully open: both handles valid, and a pump
// run reads a report.
void ClosedOrFullyOpen(SensorReader& reader, UsbDevice& sensor, bool expectOpen) {
    EXPECT_EQ(sensor.PendingReads(), 0u);
    if (!reader.deviceOpen) {
        EXPECT_FALSE(expectOpen) << "closed";
        EXPECT_EQ(reader.deviceHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(reader.winUsbHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(sensor.OpenInterfaces(), 0u);
        EXPECT_EQ(OpenHandles("file"), 0u);
        return;
    }
    EXPECT_TRUE(expectOpen) << "open";
    EXPECT_NE(reader.deviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_NE(reader.winUsbHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sensor.OpenInterfaces(), 1u);
    RecordingConsumer consumer;
    consumer.onBatch = [&](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(9)}));
    reader.SetPumpingDataStatus(1);
    std::future<int> run = OnItsOwnThread([&] { return reader.PumpData(&consumer); });
    ASSERT_TRUE(Returns(run)) << "a pump run on the open reader does not end";
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(consumer.Batches().size(), 1u) << "the open reader reads no report";
}

struct Row {
    const char* name;
    // Plays the interleaving; true when the reader is to end open.
    std::function<bool(Scene&)> play;
    // Played on a new scene this often: where the threads' order after a step is the system's
    // to choose, each order comes up.
    int rounds = 1;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const Row rows[] = {
    {"Close and Open while the pump is busy in its consumer: Open waits for Close, then opens",
     [](Scene& s) {
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         std::future<int> closing = OnItsOwnThread([&] { return s.reader->Close(); });
         EXPECT_TRUE(Eventually([&] { return !s.reader->deviceOpen; })); // Close has begun
         std::future<int> opening = OnItsOwnThread([&] { return s.reader->Open(); });
         s.consumer.Release();
         EXPECT_TRUE(Returns(s.run) && Returns(closing) && Returns(opening));
         EXPECT_EQ(s.run.get(), TavikDeviceReader::PumpStopped);
         EXPECT_EQ(closing.get(), 1);
         EXPECT_EQ(opening.get(), 1);
         return true;
     },
     200},
    {"Open on the open reader while the pump is busy, then Close: Open answers at once",
     [](Scene& s) {
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         std::future<int> opening = OnItsOwnThread([&] { return s.reader->Open(); });
         EXPECT_TRUE(Returns(opening));
         EXPECT_EQ(opening.get(), 1);
         std::future<int> closing = OnItsOwnThread([&] { return s.reader->Close(); });
         s.consumer.Release();
         EXPECT_TRUE(Returns(s.run) && Returns(closing));
         EXPECT_EQ(s.run.get(), TavikDeviceReader::PumpStopped);
         return false;
     }},
    {"Close while another thread stores a nonzero status over and over",
     [](Scene& s) {
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         std::atomic<bool> closed{false};
         std::future<void> insisting = OnItsOwnThread([&] {
             while (!closed.load())
                 s.reader->SetPumpingDataStatus(1);
         });
         std::future<int> closing = OnItsOwnThread([&] { return s.reader->Close(); });
         EXPECT_TRUE(Eventually([&] { return !s.reader->deviceOpen; }));
         s.consumer.Release();
         EXPECT_TRUE(Returns(closing));
         closed = true;
         EXPECT_TRUE(Returns(s.run) && Returns(insisting));
         EXPECT_EQ(s.run.get(), TavikDeviceReader::PumpStopped);
         return false;
     }},
    {"two Closes while the pump is busy in its consumer",
     [](Scene& s) {
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         std::future<int> first = OnItsOwnThread([&] { return s.reader->Close(); });
         std::future<int> second = OnItsOwnThread([&] { return s.reader->Close(); });
         s.consumer.Release();
         EXPECT_TRUE(Returns(s.run) && Returns(first) && Returns(second));
         return false;
     }},
    {"PumpData and SetBypassMode while a Close waits for the pump: both answer at once",
     [](Scene& s) {
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         std::future<int> closing = OnItsOwnThread([&] { return s.reader->Close(); });
         EXPECT_TRUE(Eventually([&] { return !s.reader->deviceOpen; }));
         RecordingConsumer other;
         std::future<int> second = OnItsOwnThread([&] { return s.reader->PumpData(&other); });
         std::future<int> bypass = OnItsOwnThread([&] { return s.reader->SetBypassMode(1); });
         EXPECT_TRUE(Returns(second) && Returns(bypass));
         EXPECT_EQ(second.get(), TavikDeviceReader::PumpStopped);
         EXPECT_EQ(bypass.get(), 0);
         s.consumer.Release();
         EXPECT_TRUE(Returns(s.run) && Returns(closing));
         EXPECT_TRUE(other.Batches().empty());
         return false;
     }},
    {"Close from the consumer, then Open from another thread: Open waits for the run's release",
     [](Scene& s) {
         s.consumer.inside = [&] { s.reader->Close(); };
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         std::future<int> opening = OnItsOwnThread([&] { return s.reader->Open(); });
         EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
         s.consumer.Release();
         EXPECT_TRUE(Returns(s.run) && Returns(opening));
         EXPECT_EQ(s.run.get(), TavikDeviceReader::PumpStopped);
         EXPECT_EQ(opening.get(), 1);
         return true;
     }},
    {"Close then Open from the consumer: Open gives up at once",
     [](Scene& s) {
         int opened = -1;
         s.consumer.inside = [&] {
             s.reader->Close();
             opened = s.reader->Open();
         };
         EXPECT_TRUE(s.OpenAndPumpIntoTheConsumer(*s.reader));
         s.consumer.Release();
         EXPECT_TRUE(Returns(s.run));
         EXPECT_EQ(opened, 0);
         EXPECT_EQ(s.reader->LastOpenError(), TavikDeviceReader::OpenError::Cancelled);
         return false;
     }},
    {"Close during Open's search ends it after the pause in progress",
     [](Scene& s) {
         s.sensor.Unplug();
         const double start = tavik::sim::NowMs();
         const size_t searches = tavik::sim::DeviceInfoSetsCreated();
         // In the second pause, on the searching thread itself: Close must not wait for Open.
         tavik::sim::ScheduleAt(start + 300.0, [&] { EXPECT_EQ(s.reader->Close(), 1); });
         AttachUsbDevice(TouchSensorDescription(1));
         s.sensor = tavik::sim::UsbDevices().back();
         s.sensor.FailCreateFile(ERROR_ACCESS_DENIED);
         tavik::sim::ScheduleAt(start + 400.0, [&] { s.sensor.FailCreateFile(0); });
         EXPECT_EQ(s.reader->Open(), 0);
         EXPECT_EQ(s.reader->LastOpenError(), TavikDeviceReader::OpenError::Cancelled);
         EXPECT_EQ(tavik::sim::NowMs() - start, 500.0);
         EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated() - searches, 2u);
         return false;
     }},
    {"status, version and bypass mode during Open's search answer without waiting for it",
     [](Scene& s) {
         s.sensor.FailCreateFile(ERROR_ACCESS_DENIED);
         const double start = tavik::sim::NowMs();
         tavik::sim::ScheduleAt(start + 300.0, [&] {
             // On the searching thread, while its search pauses: a call that waited for the
             // search would wait for this very thread.
             std::future<void> others = OnItsOwnThread([&] {
                 s.reader->SetPumpingDataStatus(0);
                 std::wstring version;
                 EXPECT_EQ(s.reader->GetFirmwareVersion(&version), 0);
                 EXPECT_EQ(s.reader->SetBypassMode(1), 0);
             });
             EXPECT_TRUE(Returns(others));
             s.sensor.FailCreateFile(0);
         });
         EXPECT_EQ(s.reader->Open(), 1);
         EXPECT_EQ(tavik::sim::NowMs() - start, 500.0);
         return true;
     }},
    {"status and bypass mode during one of Open's attempts answer without waiting for it",
     [](Scene& s) {
         tavik::sim::SetDeviceSetupDuration(40.0);
         const double start = tavik::sim::NowMs();
         tavik::sim::ScheduleAt(start + 20.0, [&] {
             // Inside the attempt's enumeration, on the searching thread, with the reader's lock
             // held by the attempt: a call that took that lock would wait for this very thread.
             std::future<void> others = OnItsOwnThread([&] {
                 s.reader->SetPumpingDataStatus(0);
                 EXPECT_EQ(s.reader->SetBypassMode(1), 0);
                 EXPECT_EQ(s.reader->PumpingDataStopped(), 1);
             });
             EXPECT_TRUE(Returns(others));
         });
         EXPECT_EQ(s.reader->Open(), 1);
         tavik::sim::SetDeviceSetupDuration(0.0);
         return true;
     }},
    {"Close while a bypass transfer is under way waits for it",
     [](Scene& s) {
         EXPECT_EQ(s.reader->Open(), 1);
         s.sensor.SetControlTransferDuration(300.0);
         std::future<int> closing;
         // Halfway through the transfer, on the transferring thread: Close comes from another.
         tavik::sim::ScheduleAt(tavik::sim::NowMs() + 150.0, [&] {
             closing = OnItsOwnThread([&] { return s.reader->Close(); });
             EXPECT_TRUE(Eventually([&] { return !s.reader->deviceOpen; }));
         });
         EXPECT_NE(s.reader->SetBypassMode(1), 0);
         EXPECT_TRUE(Returns(closing));
         return false;
     }},
    {"the reader destroyed on another thread while it pumps",
     [](Scene& s) {
         auto reader = std::make_unique<TavikDeviceReader>();
         EXPECT_EQ(reader->Open(), 1);
         reader->SetPumpingDataStatus(1);
         s.run = OnItsOwnThread([&] { return reader->PumpData(&s.consumer); });
         s.sensor.WaitForPendingReads();
         s.sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
         EXPECT_TRUE(s.consumer.Entered());
         std::future<void> destroying = OnItsOwnThread([&] { reader.reset(); });
         s.consumer.Release();
         EXPECT_TRUE(Returns(destroying) && Returns(s.run));
         EXPECT_EQ(s.run.get(), TavikDeviceReader::PumpStopped);
         return false;
     }},
};

class Interleaving : public testing::TestWithParam<Row> {};

TEST_P(Interleaving, EndsClosedOrFullyOpenAndNothingHangs) {
    tavik::sim::UseVirtualTime(true);
    for (int round = 0; round < GetParam().rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scene scene;
        const bool open = GetParam().play(scene);
        ClosedOrFullyOpen(*scene.reader, scene.sensor, open);
        scene.reader->Close();
        scene.sensor.Unplug();
    }
}

// The row's first words, for the test's name.
std::string RowName(const testing::TestParamInfo<Row>& info) {
    std::string name;
    bool upper = true;
    for (const char* c = info.param.name; *c != '\0' && *c != ':' && name.size() < 48; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Reader, Interleaving, testing::ValuesIn(rows), RowName);

// The stop query a subclass overrides: one that never stops is still stopped by Close, through
// the reader's own flag, and one destroyed on another thread while pumping closes in its own
// destructor, as the header asks, so that the pump never calls into a destroyed subclass.
TEST(SubclassedReader, CloseStopsAPumpWhoseStopQueryNeverSaysStop) {
    tavik::sim::UseVirtualTime(true);
    class Stubborn : public SensorReader {
    public:
        ~Stubborn() override { Close(); }
        int PumpingDataStopped() override {
            asked.fetch_add(1);
            return 0;
        }
        std::atomic<int> asked{0};
    };
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    auto reader = std::make_unique<Stubborn>();
    ASSERT_EQ(reader->Open(), 1);
    RecordingConsumer consumer;
    std::future<int> run = OnItsOwnThread([&] { return reader->PumpData(&consumer); });
    sensor.WaitForPendingReads();
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
    // The report decoded, the next read posted.
    ASSERT_TRUE(Eventually([&] { return reader->asked.load() >= 2; }));
    std::future<void> destroying = OnItsOwnThread([&] { reader.reset(); });
    ASSERT_TRUE(Returns(destroying) && Returns(run));
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(sensor.PendingReads(), 0u);
    EXPECT_EQ(sensor.OpenInterfaces(), 0u);
}

} // namespace
