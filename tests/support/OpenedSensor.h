// A fixture for the simulated machine's own USB tests: a touch sensor attached and opened for
// WinUSB, with one read block for its interrupt-IN pipe. TearDown aborts what is still pending
// and lets go of everything.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <tavik_win32.h>
#include <tavik_win32/sim/Usb.h>

namespace tavik::test {

class OpenedSensor : public testing::Test {
protected:
    static constexpr UCHAR sensorPipe = 0x81;

    // The sensor the fixture attaches.
    virtual tavik::sim::UsbDeviceDescription Describe() const {
        return tavik::sim::TouchSensorDescription();
    }
    void SetUp() override {
        sensor = tavik::sim::AttachUsbDevice(Describe());
        ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        WinUsb_AbortPipe(usb, sensorPipe);
        WinUsb_Free(usb);
        CloseHandle(file);
        CloseHandle(overlapped.hEvent);
    }
    // Posts the block's read (of `bytes`, the whole buffer by default), its buffer first filled
    // with 0xCC so that what a completion wrote shows.
    BOOL Post(ULONG bytes = sizeof(buffer)) {
        std::fill(std::begin(buffer), std::end(buffer), UCHAR{0xCC});
        return WinUsb_ReadPipe(usb, sensorPipe, buffer, bytes, &length, &overlapped);
    }
    // Sets a pipe policy of the sensor's pipe that takes a UCHAR.
    BOOL SetPolicy(ULONG policy, bool on) {
        UCHAR value = on ? TRUE : FALSE;
        return WinUsb_SetPipePolicy(usb, sensorPipe, policy, sizeof value, &value);
    }
    // The completed read's result and length.
    BOOL Result(DWORD& transferred) {
        return WinUsb_GetOverlappedResult(usb, &overlapped, &transferred, FALSE);
    }

    tavik::sim::UsbDevice sensor;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    OVERLAPPED overlapped{};
    UCHAR buffer[64]{};
    ULONG length = 0;
};

} // namespace tavik::test
