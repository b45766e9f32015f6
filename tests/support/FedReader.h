// The library's reader opened straight on a simulated sensor (no discovery) and fed one completed
// read at a time: the library's own decoder, with its counts and its report observer, assembles
// the frames exactly as in a pump run, on the calling thread. The one fixture of its kind, for
// the tests, the benchmarks and the fuzz targets alike, so it needs no test framework: a sensor
// that does not open leaves Opened() false for the caller to judge.
//
// Feed posts a read, lets the sensor complete it and decodes it. For a host that needs a reader
// it can start and stop, PumpByFeeding is a minimal pump on the same steps: one read
// outstanding, each completed read decoded, its read cancelled when stopped.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Usb.h>

#include "tavik/TavikDeviceReader.h"

namespace tavik::test {

class FedReader : public orvo::pc::tavik::TavikDeviceReader {
public:
    using Block = orvo::pc::tavik::tagReadBlock;
    using Consumer = orvo::pc::tavik::ITouchQueueInteraction;
    using TouchEvent = orvo::pc::tavik::TouchEvent;

    // Attaches a touch sensor (TouchSensorDescription(sensorIndex)) and opens it.
    explicit FedReader(int sensorIndex = 0)
        : FedReader(sim::AttachUsbDevice(sim::TouchSensorDescription(sensorIndex))) {}
    // Opens a sensor attached already, as Open leaves it: WinUSB initialised, selective suspend
    // off.
    explicit FedReader(const sim::UsbDevice& attached) : device(attached) {
        pipe = device.Description().pipes.empty() ? 0 : device.Description().pipes.front().PipeId;
        if (device.OpenWinUsb(&deviceHandle, &winUsbHandle)) {
            UCHAR autoSuspend = FALSE;
            WinUsb_SetPowerPolicy(winUsbHandle, AUTO_SUSPEND, sizeof autoSuspend, &autoSuspend);
            deviceOpen = true;
        }
    }
    ~FedReader() override {
        Close();
        if (event != nullptr)
            CloseHandle(event);
    }
    FedReader(const FedReader&) = delete;
    FedReader& operator=(const FedReader&) = delete;

    bool Opened() const { return deviceOpen.load(); }
    uint8_t Pipe() const { return pipe; }

    // Posts a read on `on`, zeroed first and its buffer then filled with `filler`, so that what
    // the sensor wrote shows.
    void Post(Block& on, uint8_t filler = 0) {
        if (event == nullptr)
            event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::memset(&on, 0, sizeof on);
        std::memset(on.buffer, filler, sizeof on.buffer);
        PostReadEndpoint(pipe, event, &on);
    }
    void Post(uint8_t filler = 0) { Post(block, filler); }
    // The sensor sends `report`, which completes the read posted (or waits in its buffer).
    void Send(const std::vector<uint8_t>& report) { device.QueueReport(pipe, report); }
    // The decoder on `on`'s read, as the pump runs it.
    void Decode(Consumer& consumer, Block& on) {
        CompleteReadEndpoint(&consumer, batch, expectedCount, &on);
    }
    void Decode(Consumer& consumer) { Decode(consumer, block); }
    // One report from post to decoding.
    void Feed(const std::vector<uint8_t>& report, Consumer& consumer, uint8_t filler = 0) {
        Post(filler);
        Send(report);
        Decode(consumer);
    }
    void SetOpen(bool open) { deviceOpen = open; }

    // A minimal pump on the same steps, until the status is 0: an event of the run's own,
    // stored where SetPumpingDataStatus signals it, the read cancelled and awaited on the way
    // out, the event closed.
    int PumpByFeeding(Consumer& consumer) {
        const HANDLE fedEvent = event;
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        {
            std::lock_guard<std::mutex> guard(eventLock);
            readEvent = event;
        }
        Post();
        while (PumpingDataStopped() == 0) {
            WaitForSingleObject(event, INFINITE);
            if (PumpingDataStopped() == 1)
                break;
            Decode(consumer);
            Post();
        }
        WinUsb_AbortPipe(winUsbHandle, pipe);
        DWORD transferred = 0;
        WinUsb_GetOverlappedResult(winUsbHandle, &block.overlapped, &transferred, TRUE);
        {
            std::lock_guard<std::mutex> guard(eventLock);
            readEvent = nullptr;
        }
        CloseHandle(event);
        event = fedEvent;
        return PumpStopped;
    }

    sim::UsbDevice device;
    // The pump's state that the decoder works on.
    std::vector<TouchEvent> batch;
    int expectedCount = 0;
    Block block{};
    // The reads' event, made by the first Post.
    HANDLE event = nullptr;

private:
    uint8_t pipe = 0;
};

} // namespace tavik::test
