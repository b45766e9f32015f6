// The sensor reader's device side: construction, discovery and opening, closing, the firmware
// version and bypass mode.
#include "tavik/TavikDeviceReader.h"

namespace orvo::pc::tavik {

TavikDeviceReader::TavikDeviceReader()
    : deviceHandle(INVALID_HANDLE_VALUE), winUsbHandle(INVALID_HANDLE_VALUE), readEvent(nullptr),
      pumpingStatus(0), deviceOpen(false), readerLock(), firmwareVersion() {}

TavikDeviceReader::~TavikDeviceReader() { Close(); }

// Discovery is not built yet: no attempt can succeed.
int TavikDeviceReader::OpenDevice(uint16_t, uint16_t, uint16_t) { return 0; }

int TavikDeviceReader::Open() { return deviceOpen.load() ? 1 : 0; }

int TavikDeviceReader::CloseDevice() {
    if (deviceHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(deviceHandle);
        deviceHandle = INVALID_HANDLE_VALUE;
    }
    if (winUsbHandle != INVALID_HANDLE_VALUE) {
        WinUsb_Free(winUsbHandle);
        winUsbHandle = INVALID_HANDLE_VALUE;
    }
    return 1;
}

int TavikDeviceReader::Close() {
    std::lock_guard<std::mutex> guard(readerLock);
    deviceOpen.store(false);
    return CloseDevice();
}

// The hardware identifier is not read yet: the version stays unknown.
void TavikDeviceReader::CacheFirmwareVersion(void*, SP_DEVINFO_DATA*) {}

int TavikDeviceReader::GetFirmwareVersion(std::wstring* version) {
    if (version == nullptr || firmwareVersion.empty())
        return 0;
    *version = firmwareVersion;
    return 1;
}

// Bypass mode needs an open device, which discovery cannot give yet.
int TavikDeviceReader::SetBypassMode(int) { return 0; }

} // namespace orvo::pc::tavik
