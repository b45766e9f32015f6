// The sensor reader's pump: one 64-byte read outstanding on the interrupt-IN pipe, each completed
// report decoded, until the pumping status is 0.
#include "tavik/TavikDeviceReader.h"

namespace orvo::pc::tavik {

int TavikDeviceReader::PumpingDataStopped() { return pumpingStatus.load() == 0 ? 1 : 0; }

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

// The pump is not built yet: it reports the device unusable without touching it.
int TavikDeviceReader::PumpData(ITouchQueueInteraction* consumer) {
    return consumer == nullptr ? PumpNoConsumer : PumpDeviceFailed;
}

} // namespace orvo::pc::tavik
