// The sensor reader's pump: one 64-byte read outstanding on the interrupt-IN pipe, each completed
// report decoded, until the pumping status is 0.
//
// The read lives in a block on the pump's stack, so no read may outlive the call: on every way
// out (stop, failure, an exception from the consumer) a read still in flight is aborted and its
// completion awaited. Nor may a read be posted on a block whose read is in flight, which the stop
// signal's wake-up would otherwise do.
#include "tavik/TavikDeviceReader.h"

#include <cstring>

namespace orvo::pc::tavik {

namespace {

constexpr UCHAR pipeDirectionIn = 0x80;

enum class ReadState { Completed, Failed, DeviceGone, InFlight };

// Errors that say the sensor is no longer there, as opposed to one transfer that went wrong.
bool DeviceGone(DWORD error) {
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEVICE_REMOVED;
}

ReadState StateOf(WINUSB_INTERFACE_HANDLE usb, tagReadBlock& block) {
    DWORD transferred = 0;
    if (WinUsb_GetOverlappedResult(usb, &block.overlapped, &transferred, FALSE))
        return ReadState::Completed;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE)
        return ReadState::InFlight;
    return DeviceGone(error) ? ReadState::DeviceGone : ReadState::Failed;
}

// Zeroes the block and posts one read on it: false when the read could not even start (the
// sensor is gone, or the interface unusable), so that nothing is in flight.
bool PostRead(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, HANDLE event, tagReadBlock& block) {
    std::memset(&block, 0, sizeof block);
    block.overlapped.hEvent = event;
    ULONG transferred = 0;
    if (WinUsb_ReadPipe(usb, pipeId, block.buffer, sizeof block.buffer, &transferred,
                        &block.overlapped))
        return true;
    return GetLastError() == ERROR_IO_PENDING;
}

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
        if (StateOf(usb, block) != ReadState::InFlight)
            return;
        WinUsb_AbortPipe(usb, pipeId);
        for (;;) {
            ResetEvent(event);
            if (StateOf(usb, block) != ReadState::InFlight)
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

void TavikDeviceReader::SetPumpingDataStatus(int status) {
    std::lock_guard<std::mutex> guard(readerLock);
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

    // Also how a reader that is not open ends: its interface handle is none.
    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!WinUsb_QueryInterfaceSettings(winUsbHandle, 0, &descriptor))
        return PumpStopped;
    UCHAR pipeId = 0;
    for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!WinUsb_QueryPipe(winUsbHandle, 0, index, &pipe))
            return PumpPipeQueryFailed;
        if (pipe.PipeType == UsbdPipeTypeInterrupt && (pipe.PipeId & pipeDirectionIn) != 0) {
            pipeId = pipe.PipeId;
            break;
        }
    }

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return PumpDeviceFailed;
    HANDLE previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(readerLock);
        previous = readEvent;
        readEvent = event;
    }
    // Once replaced under the lock, the last run's event can no longer be signalled.
    if (previous != nullptr)
        CloseHandle(previous);

    tagReadBlock block;
    if (!PostRead(winUsbHandle, pipeId, event, block))
        return PumpDeviceFailed;
    const OutstandingRead outstanding(winUsbHandle, pipeId, event, block);

    std::vector<TouchEvent> batch;
    int expectedCount = 0;
    if (PumpingDataStopped() != 0)
        return PumpStopped;
    for (;;) {
        WaitForSingleObject(event, INFINITE);
        // One look decides: a read that completes after it is taken on the next round, never
        // dropped between the decoder's look and a later one.
        const ReadState state = StateOf(winUsbHandle, block);
        if (state == ReadState::InFlight) {
            // Woken by a stop request while the read goes on, which keeps its block; there is
            // nothing to decode yet.
            if (PumpingDataStopped() != 0)
                return PumpStopped;
            // The request was withdrawn by a new status before this test. Wait again for the
            // read or the next request: the test after the reset sees a request whose signal
            // the reset took, and a completion that the reset took is signalled anew.
            ResetEvent(event);
            if (PumpingDataStopped() != 0)
                return PumpStopped;
            if (StateOf(winUsbHandle, block) != ReadState::InFlight)
                SetEvent(event);
            continue;
        }
        CompleteReadEndpoint(consumer, batch, expectedCount, &block);
        if (state == ReadState::DeviceGone)
            return PumpDeviceFailed;
        if (!PostRead(winUsbHandle, pipeId, event, block))
            return PumpDeviceFailed;
        if (PumpingDataStopped() != 0)
            return PumpStopped;
    }
}

} // namespace orvo::pc::tavik
