// The simulated machine itself, where a wrong simulation would hide a library fault.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Modules.h>
#include <tavik_win32/sim/Usb.h>

namespace {

constexpr UCHAR sensorPipe = 0x81;

bool HasViolation(const std::vector<std::string>& violations, const std::string& part) {
    for (const std::string& v : violations)
        if (v.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(SimulatedKernel, LastErrorIsPerThread) {
    SetLastError(ERROR_TIMEOUT);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_NOT_READY);
    });
    other.join();
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

TEST(SimulatedKernel, ManualAndAutoResetEvents) {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
}

TEST(SimulatedKernel, InfiniteWaitWakesOnSignalFromAnotherThread) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread signaller([event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    signaller.join();
    CloseHandle(event);
}

TEST(SimulatedKernel, VirtualTimeMakesSleepsAndTimeoutsFreeAndRunsScheduledEvents) {
    tavik::sim::UseVirtualTime(true);
    const double start = tavik::sim::NowMs();
    for (int i = 0; i < 8; ++i)
        Sleep(250);
    EXPECT_EQ(tavik::sim::NowMs() - start, 2000.0);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    tavik::sim::ScheduleAt(start + 2500.0, [event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
    EXPECT_EQ(tavik::sim::NowMs() - start, 2100.0);
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(tavik::sim::NowMs() - start, 2500.0);
    CloseHandle(event);
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>(8, 250));
}

TEST(SimulatedKernel, HandleClosedTwiceAndEventUsedAfterCloseAreViolations) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    const auto violations = tavik::sim::TakeViolations();
    EXPECT_TRUE(HasViolation(violations, "closed a event handle twice"));
    EXPECT_TRUE(HasViolation(violations, "SetEvent used a event handle after it was closed"));
    EXPECT_TRUE(HasViolation(violations, "WaitForSingleObject used"));
}

int codeHere = 0;
void CodeHere() {}

HMODULE ModuleAt(const void* address, DWORD flags = 0) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

// A callback names its own module by an address in it, as the injector's deliveries do: every
// address of one shared object gives its one handle (code or data, before and after a Reset),
// another object's give another, and an address no object holds none. Each lookup takes a
// reference unless told not to, and the module stays loaded when it is given back.
TEST(SimulatedKernel, ModulesAreFoundByAnyAddressInThem) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first lookups" : "after a Reset");
        const HMODULE program = ModuleAt(reinterpret_cast<const void*>(&CodeHere));
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(ModuleAt(&codeHere), program);
        const HMODULE machine = ModuleAt(reinterpret_cast<const void*>(&tavik::sim::Reset));
        ASSERT_NE(machine, nullptr);
        EXPECT_NE(machine, program);
        EXPECT_EQ(ModuleAt(reinterpret_cast<const void*>(&CodeHere),
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT),
                  program);
        EXPECT_TRUE(FreeLibrary(program));
        EXPECT_TRUE(FreeLibrary(program));
        EXPECT_TRUE(FreeLibrary(machine));
        EXPECT_EQ(ModuleAt(reinterpret_cast<const void*>(&CodeHere),
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT),
                  program);
        EXPECT_TRUE(FreeLibrary(program));
        const auto heap = std::make_unique<int>(0);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ModuleAt(heap.get()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_TRUE(tavik::sim::Leaks().empty());
        tavik::sim::Reset();
    }
}

TEST(SimulatedKernel, HandlesLeftOpenAreReported) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto leaks = tavik::sim::Leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].find("event handle"), std::string::npos);
    CloseHandle(event);
    EXPECT_TRUE(tavik::sim::Leaks().empty());
}

// An opened sensor interface and one read block.
class SimulatedSensor : public testing::Test {
protected:
    void SetUp() override {
        device = tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
        file = CreateFileW(device.Description().devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(WinUsb_Initialize(file, &usb));
        overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    }
    void TearDown() override {
        if (usb != nullptr)
            WinUsb_Free(usb);
        CloseHandle(file);
        CloseHandle(overlapped.hEvent);
    }
    BOOL Post() {
        return WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, nullptr, &overlapped);
    }

    tavik::sim::UsbDevice device;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    OVERLAPPED overlapped{};
    UCHAR buffer[64]{};
};

TEST_F(SimulatedSensor, ReadLifeCycle) {
    EXPECT_FALSE(Post());
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Posting puts the event back to not signalled.
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
    DWORD length = 99;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &length, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    device.QueueReport(sensorPipe, std::vector<uint8_t>(10, 0xAB));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(WinUsb_GetOverlappedResult(usb, &overlapped, &length, FALSE));
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(buffer[9], 0xAB);
    EXPECT_EQ(buffer[10], 0x00);
}

TEST_F(SimulatedSensor, QueuedCompletionsArriveInOrderIncludingFailures) {
    device.QueueReadFailure(sensorPipe, ERROR_GEN_FAILURE);
    device.QueueReport(sensorPipe, std::vector<uint8_t>(64, 1));
    DWORD length = 0;
    Post();
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &length, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    Post();
    EXPECT_TRUE(WinUsb_GetOverlappedResult(usb, &overlapped, &length, FALSE));
    EXPECT_EQ(length, 64u);
}

TEST_F(SimulatedSensor, AbortCompletesPendingReadsAsAborted) {
    Post();
    EXPECT_EQ(device.PendingReads(), 1u);
    EXPECT_TRUE(WinUsb_AbortPipe(usb, sensorPipe));
    EXPECT_EQ(device.PendingReads(), 0u);
    DWORD length = 0;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &length, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

// A completion wakes the waiters of its event and those waiting for the read itself, apart.
TEST_F(SimulatedSensor, ACompletionOnAnotherThreadEndsAWaitForItsEventOrForTheRead) {
    Post();
    std::thread first([&] { device.QueueReport(sensorPipe, std::vector<uint8_t>(8, 1)); });
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    first.join();

    const HANDLE event = overlapped.hEvent;
    overlapped.hEvent = nullptr; // nothing to signal: only the read itself tells
    Post();
    std::thread second([&] { device.QueueReport(sensorPipe, std::vector<uint8_t>(9, 2)); });
    DWORD length = 0;
    EXPECT_TRUE(WinUsb_GetOverlappedResult(usb, &overlapped, &length, TRUE));
    EXPECT_EQ(length, 9u);
    second.join();
    overlapped.hEvent = event;
}

// Benchmarks time completions and posts by these steps: a step missed or out of place would skew
// every figure taken from them.
TEST_F(SimulatedSensor, TheReadObserverSeesEachPostThenItsCompletionWithTheResultInPlace) {
    std::vector<std::string> steps;
    device.SetReadObserver([&](tavik::sim::ReadStep step, uint8_t pipe) {
        std::string text = step == tavik::sim::ReadStep::Completed
                               ? "completed " + std::to_string(overlapped.InternalHigh)
                               : "posted";
        steps.push_back(pipe == sensorPipe ? text : text + " on another pipe");
    });
    Post();
    device.QueueReport(sensorPipe, std::vector<uint8_t>(10, 1));
    device.QueueReport(sensorPipe, std::vector<uint8_t>(64, 2));
    Post(); // completes at once with the report queued before it
    Post();
    WinUsb_AbortPipe(usb, sensorPipe);
    device.SetReadObserver(nullptr);
    Post();
    WinUsb_AbortPipe(usb, sensorPipe);
    EXPECT_EQ(steps, (std::vector<std::string>{"posted", "completed 10", "posted", "completed 64",
                                               "posted", "completed 0"}));
}

TEST_F(SimulatedSensor, ReadOnABlockInFlightIsRefused) {
    Post();
    EXPECT_FALSE(Post());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(HasViolation(tavik::sim::TakeViolations(), "still in flight"));
    WinUsb_AbortPipe(usb, sensorPipe);
}

TEST_F(SimulatedSensor, FreeingAnInterfaceWithAReadPendingIsRefused) {
    Post();
    WinUsb_Free(usb);
    usb = nullptr;
    EXPECT_TRUE(HasViolation(tavik::sim::TakeViolations(), "WinUsb_Free with a read"));
}

TEST_F(SimulatedSensor, ReadPendingAtTheEndIsReported) {
    Post();
    const auto leaks = tavik::sim::Leaks();
    EXPECT_TRUE(HasViolation(leaks, "read on pipe 0x81"));
    WinUsb_AbortPipe(usb, sensorPipe);
    EXPECT_FALSE(HasViolation(tavik::sim::Leaks(), "still pending"));
}

TEST_F(SimulatedSensor, WinUsbNeedsAnOverlappedFile) {
    // The device takes one client at a time: the fixture's lets go first.
    ASSERT_TRUE(WinUsb_Free(usb));
    usb = nullptr;
    ASSERT_TRUE(CloseHandle(file));
    HANDLE plain = CreateFileW(device.Description().devicePath.c_str(), GENERIC_READ,
                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE second = nullptr;
    EXPECT_FALSE(WinUsb_Initialize(plain, &second));
    EXPECT_FALSE(WinUsb_Initialize(INVALID_HANDLE_VALUE, &second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The fixture's TearDown closes `file`: it is this one now.
    file = plain;
    tavik::sim::TakeViolations();
}

TEST_F(SimulatedSensor, ControlTransfersAreRecordedWithAScriptedResult) {
    WINUSB_SETUP_PACKET setup{0x21, 0x09, 0x0303, 0, 2};
    UCHAR data[2] = {3, 5};
    ULONG sent = 0;
    EXPECT_TRUE(WinUsb_ControlTransfer(usb, setup, data, 2, &sent, nullptr));
    EXPECT_EQ(sent, 2u);
    device.SetControlTransferResult(FALSE, ERROR_GEN_FAILURE);
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, setup, data, 2, &sent, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    const auto transfers = device.ControlTransfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].setup.Value, 0x0303);
    EXPECT_EQ(transfers[0].data, (std::vector<uint8_t>{3, 5}));
}

} // namespace
