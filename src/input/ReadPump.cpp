// The sensor reader's pump: one 64-byte read outstanding on the interrupt-IN pipe, each completed
// report decoded, until the pumping status is 0, Close ends the run, the sensor is gone or its
// reads keep failing.
//
// The read lives in a block on the pump's stack, so no read may outlive the call: on every way
// out (stop, failure, an exception from the consumer) a read still in flight is aborted and its
// completion awaited. Nor may a read be posted on a block whose read is in flight, which the stop
// signal's wake-up would otherwise do.
//
// Failed reads are retried within bounds: a stalled pipe is reset first, each retry waits twice
// as long as the one before, and a row of failures too long or too lasting ends the run, so a
// sensor that fails every read costs a few waits, never a spinning thread.
#include "tavik/TavikDeviceReader.h"

#include <algorithm>
#include <cstring>

namespace orvo::pc::tavik {

namespace {

constexpr UCHAR pipeDirectionIn = 0x80;
// The wait after the first failed read of a row, and the longest wait.
constexpr DWORD firstRetryWaitMs = 1;
constexpr DWORD longestRetryWaitMs = 64;

// ERROR_NO_SUCH_DEVICE, which not every SDK's headers name.
constexpr DWORD errorNoSuchDevice = 433;

enum class ReadState { Completed, Failed, InFlight };

// Errors that say the sensor is gone, as the Windows versions report a removal: 433 and 22
// (Windows 10 and later), 1167 and 1617 (Windows 7), 2 (the device's file has vanished).
bool SensorGone(DWORD error) {
    return error == errorNoSuchDevice || error == ERROR_BAD_COMMAND ||
           error == ERROR_FILE_NOT_FOUND || error == ERROR_DEVICE_NOT_CONNECTED ||
           error == ERROR_DEVICE_REMOVED;
}

ReadState StateOf(WINUSB_INTERFACE_HANDLE usb, tagReadBlock& block, DWORD& error) {
    DWORD transferred = 0;
    error = ERROR_SUCCESS;
    if (WinUsb_GetOverlappedResult(usb, &block.overlapped, &transferred, FALSE))
        return ReadState::Completed;
    error = GetLastError();
    return error == ERROR_IO_INCOMPLETE ? ReadState::InFlight : ReadState::Failed;
}

bool InFlight(WINUSB_INTERFACE_HANDLE usb, tagReadBlock& block) {
    DWORD error = ERROR_SUCCESS;
    return StateOf(usb, block, error) == ReadState::InFlight;
}

// Zeroes the block and posts one read on it: ERROR_SUCCESS when the read is pending or already
// complete (its event is signalled either way), else the error that kept it from starting, in
// which case nothing is in flight.
DWORD PostRead(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, HANDLE event, tagReadBlock& block) {
    std::memset(&block, 0, sizeof block);
    block.overlapped.hEvent = event;
    ULONG transferred = 0;
    if (WinUsb_ReadPipe(usb, pipeId, block.buffer, sizeof block.buffer, &transferred,
                        &block.overlapped))
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_IO_PENDING ? ERROR_SUCCESS : error;
}

double NowMs() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The current row of failed reads.
class FailureRow {
public:
    // Counts one more failure: false when the row has become too long or has lasted too long.
    bool Count() {
        const double now = NowMs();
        if (failures == 0)
            firstMs = now;
        ++failures;
        return failures < TavikDeviceReader::ReadFailureLimit &&
               now - firstMs < TavikDeviceReader::ReadFailureTimeLimitMs;
    }
    void Clear() { failures = 0; }
    DWORD RetryWaitMs() const {
        const int doublings = std::min(failures - 1, 16);
        return std::min<DWORD>(firstRetryWaitMs << doublings, longestRetryWaitMs);
    }

private:
    int failures = 0;
    double firstMs = 0.0;
};

// Owns the read in flight on a block from its first post to the end of the run.
class OutstandingRead {
public:
    OutstandingRead(WINUSB_INTERFACE_HANDLE usbHandle, UCHAR pipe, HANDLE readEvent,
                    tagReadBlock& readBlock)
        : usb(usbHandle), pipeId(pipe), event(readEvent), block(readBlock) {}
    OutstandingRead(const OutstandingRead&) = delete;
    OutstandingRead& operator=(const OutstandingRead&) = delete;

    // Aborts a read still in flight and waits for its completion. Resetting the event before
    // each look means that neither the completion nor a late stop signal is waited for in vain.
    ~OutstandingRead() {
        if (!InFlight(usb, block))
            return;
        WinUsb_AbortPipe(usb, pipeId);
        for (;;) {
            ResetEvent(event);
            if (!InFlight(usb, block))
                return;
            WaitForSingleObject(event, INFINITE);
        }
    }

private:
    WINUSB_INTERFACE_HANDLE usb;
    UCHAR pipeId;
    HANDLE event;
    tagReadBlock& block;
};

} // namespace

int TavikDeviceReader::PumpingDataStopped() {
    return pumpingStatus.load() == 0 ? 1 : 0;
}

// Close's flag first: once it is set, the stop query (a subclass's, maybe) is not asked again.
bool TavikDeviceReader::Stopping() {
    return closing.load() || PumpingDataStopped() != 0;
}

void TavikDeviceReader::SetPumpingDataStatus(int status) {
    std::lock_guard<std::mutex> guard(eventLock);
    pumpingStatus.store(status);
    if (status == 0 && readEvent != nullptr)
        SetEvent(readEvent);
}

void TavikDeviceReader::PostReadEndpoint(uint8_t pipeId, void* event, tagReadBlock* block) {
    block->overlapped.hEvent = event;
    ULONG transferred = 0;
    WinUsb_ReadPipe(winUsbHandle, pipeId, block->buffer, sizeof block->buffer, &transferred,
                    &block->overlapped);
}

int TavikDeviceReader::PumpData(ITouchQueueInteraction* consumer) {
    if (consumer == nullptr)
        return PumpNoConsumer;

    WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> guard(readerLock);
        // A closed (or closing) reader has no interface to ask anything; one pump per reader.
        if (!deviceOpen.load() || pumpRunning || closing.load())
            return PumpStopped;
        usb = winUsbHandle;
        pumpRunning = true;
        pumpThread = std::this_thread::get_id();
    }
    // Marks the run over, once its read is no longer in flight; a lost sensor, or a Close from
    // the consumer, leaves the reader closed, and nothing uses the handles any more.
    const auto endRun = [this](bool sensorLost) {
        std::unique_lock<std::mutex> lock(readerLock);
        pumpRunning = false;
        pumpThread = std::thread::id();
        if (sensorLost)
            deviceOpen.store(false);
        if (!deviceOpen.load()) {
            WaitUntilUnused(lock);
            CloseDevice();
        }
        if (releaseAtRunEnd) {
            releaseAtRunEnd = false;
            ReplaceEvent(nullptr);
            closing.store(closesWaiting > 0);
        }
        handlesIdle.notify_all();
    };
    int result = PumpStopped;
    try {
        result = Pump(consumer, usb);
    } catch (...) {
        endRun(false);
        throw;
    }
    endRun(result == PumpDeviceFailed);
    return result;
}

int TavikDeviceReader::Pump(ITouchQueueInteraction* consumer, WINUSB_INTERFACE_HANDLE usb) {
    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!WinUsb_QueryInterfaceSettings(usb, 0, &descriptor))
        return SensorGone(GetLastError()) ? PumpDeviceFailed : PumpStopped;
    WINUSB_PIPE_INFORMATION chosen{};
    for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!WinUsb_QueryPipe(usb, 0, index, &pipe))
            return SensorGone(GetLastError()) ? PumpDeviceFailed : PumpPipeQueryFailed;
        if (pipe.PipeType == UsbdPipeTypeInterrupt && (pipe.PipeId & pipeDirectionIn) != 0) {
            chosen = pipe;
            break;
        }
    }
    const UCHAR pipeId = chosen.PipeId;
    tagReadBlock block;
    // A packet longer than the read would otherwise leave its rest to the next read (WinUSB's
    // default: ALLOW_PARTIAL_READS on, AUTO_FLUSH off), shifting every report after it. With
    // AUTO_FLUSH the rest is discarded; without it only a pipe whose packets fit a report will do.
    if (pipeId != 0) {
        UCHAR on = TRUE;
        const bool flushes =
            WinUsb_SetPipePolicy(usb, pipeId, ALLOW_PARTIAL_READS, sizeof on, &on) &&
            WinUsb_SetPipePolicy(usb, pipeId, AUTO_FLUSH, sizeof on, &on);
        if (!flushes && chosen.MaximumPacketSize > sizeof block.buffer)
            return SensorGone(GetLastError()) ? PumpDeviceFailed : PumpPipeUnsuitable;
    }

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return PumpDeviceFailed;
    // The last run's event goes: a stop from now on signals this one.
    ReplaceEvent(event);

    FailureRow failures;
    // Counts a failed read (one that completed with an error or could not be posted): 0 to try
    // again, else the run's result. The wait is cut short by a stop: a stop whose signal the
    // reset took is seen by the test after it.
    const auto afterFailure = [&](DWORD error) -> int {
        failedReads.Add();
        if (SensorGone(error))
            return PumpDeviceFailed;
        if (!failures.Count())
            return PumpDeviceFailed;
        // WinUSB reports a halted endpoint so; only a reset clears the halt.
        if (error == ERROR_GEN_FAILURE) {
            WinUsb_ResetPipe(usb, pipeId);
            pipeResets.Add();
        }
        ResetEvent(event);
        if (Stopping())
            return PumpStopped;
        WaitForSingleObject(event, failures.RetryWaitMs());
        return 0;
    };
    // Posts the next read: 0 once it is in flight (or done), else the run's result.
    const auto post = [&]() -> int {
        for (;;) {
            const DWORD error = PostRead(usb, pipeId, event, block);
            if (error == ERROR_SUCCESS)
                return 0;
            if (const int ended = afterFailure(error); ended != 0)
                return ended;
        }
    };

    if (const int ended = post(); ended != 0)
        return ended;
    const OutstandingRead outstanding(usb, pipeId, event, block);

    std::vector<TouchEvent> batch;
    int expectedCount = 0;
    // A frame still open when the run ends goes with the run's batch: counted as dropped.
    struct UnfinishedAtEnd {
        const int& received;
        const int& expected;
        Count& dropped;
        ~UnfinishedAtEnd() {
            if (received < expected)
                dropped.Add();
        }
    } const unfinishedAtEnd{receivedCount, expectedCount, framesDroppedUnfinished};
    if (Stopping())
        return PumpStopped;
    for (;;) {
        WaitForSingleObject(event, INFINITE);
        // One look decides: a read that completes after it is taken on the next round, never
        // dropped between the decoder's look and a later one.
        DWORD error = ERROR_SUCCESS;
        const ReadState state = StateOf(usb, block, error);
        if (state == ReadState::InFlight) {
            // Woken by a stop request while the read goes on, which keeps its block; there is
            // nothing to decode yet.
            if (Stopping())
                return PumpStopped;
            // The request was withdrawn by a new status before this test. Wait again for the
            // read or the next request: the test after the reset sees a request whose signal
            // the reset took, and a completion that the reset took is signalled anew.
            ResetEvent(event);
            if (Stopping())
                return PumpStopped;
            if (!InFlight(usb, block))
                SetEvent(event);
            continue;
        }
        CompleteReadEndpoint(consumer, batch, expectedCount, &block);
        if (state == ReadState::Completed) {
            failures.Clear();
        } else if (const int ended = afterFailure(error); ended != 0) {
            return ended;
        }
        if (const int ended = post(); ended != 0)
            return ended;
        if (Stopping())
            return PumpStopped;
    }
}

} // namespace orvo::pc::tavik
