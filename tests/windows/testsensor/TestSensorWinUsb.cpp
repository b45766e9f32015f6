// The test sensor's winusb.dll: WinUSB's calls as the library makes them, over the pipe handle
// that the library's CreateFileW opened on the sensor's interface path (TestSensor.h).
//
// Reads are the kernel's own overlapped reads on that handle: posting, completion, the event,
// GetOverlappedResult and cancellation behave as the system makes them. Where a pipe's errors
// differ from what WinUSB documents, they are translated: a serving end that has gone is a
// device that is no longer connected.
//
// Test-only: built beside the smoke test, installed only into a throwaway Wine prefix's system
// directory, never with the library.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "TestSensor.h"

namespace sensor = tavik::testsensor;

namespace {

struct Interface {
    HANDLE device;
};

// Reads posted and not yet collected, on every interface: AbortPipe cancels exactly these, and
// the smoke test checks that none outlives a pump run.
struct ReadsInFlight {
    std::mutex lock;
    std::vector<std::pair<Interface*, OVERLAPPED*>> reads;
};

ReadsInFlight& Reads() {
    static ReadsInFlight reads;
    return reads;
}

void Forget(Interface* usb, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> guard(Reads().lock);
    auto& reads = Reads().reads;
    reads.erase(std::remove(reads.begin(), reads.end(), std::make_pair(usb, overlapped)),
                reads.end());
}

// The serving end has closed: to WinUSB's caller the sensor is gone.
DWORD Translated(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
        return ERROR_DEVICE_NOT_CONNECTED;
    default:
        return error;
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

Interface* From(WINUSB_INTERFACE_HANDLE handle) {
    return static_cast<Interface*>(handle);
}

bool Usable(WINUSB_INTERFACE_HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

extern "C" {

long TavikTestSensorReadsInFlight() {
    std::lock_guard<std::mutex> guard(Reads().lock);
    return static_cast<long>(Reads().reads.size());
}

BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    if (InterfaceHandle == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceHandle == nullptr || DeviceHandle == INVALID_HANDLE_VALUE)
        return Fail(ERROR_INVALID_HANDLE);
    // Only the sensor's pipe is a device this WinUSB can drive; one message is one packet.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (GetFileType(DeviceHandle) != FILE_TYPE_PIPE ||
        !SetNamedPipeHandleState(DeviceHandle, &mode, nullptr, nullptr))
        return Fail(ERROR_INVALID_HANDLE);
    auto* usb = new (std::nothrow) Interface{DeviceHandle};
    if (usb == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *InterfaceHandle = usb;
    return TRUE;
}

// Releases the interface, not the device handle, which stays its opener's.
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> guard(Reads().lock);
        auto& reads = Reads().reads;
        reads.erase(
            std::remove_if(reads.begin(), reads.end(),
                           [&](const auto& read) { return read.first == From(InterfaceHandle); }),
            reads.end());
    }
    delete From(InterfaceHandle);
    return TRUE;
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                          UCHAR AlternateInterfaceNumber,
                                          PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (UsbAltInterfaceDescriptor == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (AlternateInterfaceNumber != 0)
        return Fail(ERROR_NO_MORE_ITEMS);
    USB_INTERFACE_DESCRIPTOR descriptor{};
    descriptor.bLength = sizeof descriptor;
    descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    descriptor.bInterfaceNumber = sensor::interfaceNumber;
    descriptor.bAlternateSetting = 0;
    descriptor.bNumEndpoints = 1;
    descriptor.bInterfaceClass = sensor::interfaceClassVendor;
    *UsbAltInterfaceDescriptor = descriptor;
    return TRUE;
}

BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                             UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                             PWINUSB_PIPE_INFORMATION PipeInformation) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (PipeInformation == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (AlternateInterfaceNumber != 0 || PipeIndex != 0)
        return Fail(ERROR_NO_MORE_ITEMS);
    PipeInformation->PipeType = UsbdPipeTypeInterrupt;
    PipeInformation->PipeId = sensor::interruptInPipe;
    PipeInformation->MaximumPacketSize = sensor::maximumPacketSize;
    PipeInformation->Interval = sensor::pollingIntervalMs;
    return TRUE;
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                            ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (PipeID != sensor::interruptInPipe || Buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    Interface* usb = From(InterfaceHandle);
    if (Overlapped == nullptr) {
        DWORD read = 0;
        OVERLAPPED own{};
        own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (own.hEvent == nullptr)
            return FALSE;
        BOOL done = ReadFile(usb->device, Buffer, BufferLength, nullptr, &own) ||
                    GetLastError() == ERROR_IO_PENDING;
        done = done && GetOverlappedResult(usb->device, &own, &read, TRUE);
        const DWORD error = GetLastError();
        CloseHandle(own.hEvent);
        if (LengthTransferred != nullptr)
            *LengthTransferred = read;
        return done ? TRUE : Fail(Translated(error));
    }
    {
        std::lock_guard<std::mutex> guard(Reads().lock);
        Reads().reads.emplace_back(usb, Overlapped);
    }
    DWORD read = 0;
    if (ReadFile(usb->device, Buffer, BufferLength, &read, Overlapped)) {
        if (LengthTransferred != nullptr)
            *LengthTransferred = read;
        return TRUE;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        return FALSE;
    Forget(usb, Overlapped);
    return Fail(Translated(error));
}

BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                       LPOVERLAPPED lpOverlapped,
                                       LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    Interface* usb = From(InterfaceHandle);
    if (GetOverlappedResult(usb->device, lpOverlapped, lpNumberOfBytesTransferred, bWait)) {
        Forget(usb, lpOverlapped);
        return TRUE;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_INCOMPLETE)
        Forget(usb, lpOverlapped);
    return Fail(Translated(error));
}

// Cancels the pipe's reads in flight; each still completes (with ERROR_OPERATION_ABORTED) and
// signals its event, as the kernel completes a cancelled read.
BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (PipeID != sensor::interruptInPipe)
        return Fail(ERROR_INVALID_PARAMETER);
    Interface* usb = From(InterfaceHandle);
    std::lock_guard<std::mutex> guard(Reads().lock);
    for (const auto& read : Reads().reads)
        if (read.first == usb)
            CancelIoEx(usb->device, read.second);
    return TRUE;
}

// Host-to-device requests go to the sensor as one message: setup packet, then data. The sensor
// sends nothing back, so it stalls every device-to-host request, as a device without such
// requests does.
BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                   ULONG BufferLength, PULONG LengthTransferred,
                                   LPOVERLAPPED Overlapped) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (LengthTransferred != nullptr)
        *LengthTransferred = 0;
    if ((SetupPacket.RequestType & 0x80) != 0)
        return Fail(ERROR_GEN_FAILURE);
    if (SetupPacket.Length > BufferLength || (SetupPacket.Length != 0 && Buffer == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    unsigned char message[sensor::setupPacketBytes + 4096];
    if (SetupPacket.Length > sizeof message - sensor::setupPacketBytes)
        return Fail(ERROR_INVALID_PARAMETER);
    const unsigned char setup[sensor::setupPacketBytes] = {
        SetupPacket.RequestType,
        SetupPacket.Request,
        static_cast<unsigned char>(SetupPacket.Value & 0xFF),
        static_cast<unsigned char>(SetupPacket.Value >> 8),
        static_cast<unsigned char>(SetupPacket.Index & 0xFF),
        static_cast<unsigned char>(SetupPacket.Index >> 8),
        static_cast<unsigned char>(SetupPacket.Length & 0xFF),
        static_cast<unsigned char>(SetupPacket.Length >> 8)};
    std::memcpy(message, setup, sizeof setup);
    if (SetupPacket.Length != 0)
        std::memcpy(message + sizeof setup, Buffer, SetupPacket.Length);
    const DWORD size = static_cast<DWORD>(sizeof setup + SetupPacket.Length);

    Interface* usb = From(InterfaceHandle);
    if (Overlapped != nullptr) {
        if (WriteFile(usb->device, message, size, nullptr, Overlapped))
            return TRUE;
        const DWORD error = GetLastError();
        return Fail(error == ERROR_IO_PENDING ? error : Translated(error));
    }
    OVERLAPPED own{};
    own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (own.hEvent == nullptr)
        return FALSE;
    DWORD written = 0;
    BOOL done =
        WriteFile(usb->device, message, size, nullptr, &own) || GetLastError() == ERROR_IO_PENDING;
    done = done && GetOverlappedResult(usb->device, &own, &written, TRUE);
    const DWORD error = GetLastError();
    CloseHandle(own.hEvent);
    if (!done)
        return Fail(Translated(error));
    if (LengthTransferred != nullptr)
        *LengthTransferred = SetupPacket.Length;
    return TRUE;
}

// The sensor's pipe never halts, so there is nothing to clear.
BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (PipeID != sensor::interruptInPipe)
        return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

// Every policy of an interrupt-IN pipe is accepted when its value has the documented size;
// one message is one transfer whatever the policy, so none changes what the reads return.
BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                 ULONG PolicyType, ULONG ValueLength, PVOID Value) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (PipeID != sensor::interruptInPipe || Value == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    switch (PolicyType) {
    case SHORT_PACKET_TERMINATE:
    case AUTO_CLEAR_STALL:
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case IGNORE_SHORT_PACKETS:
    case RAW_IO:
        return ValueLength == sizeof(UCHAR) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    case PIPE_TRANSFER_TIMEOUT:
        return ValueLength == sizeof(ULONG) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

// The sensor has no power states of its own; both documented policies are accepted when their
// value has the documented size, so that a host can switch selective suspend off.
BOOL WINAPI WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, ULONG PolicyType,
                                  ULONG ValueLength, PVOID Value) {
    if (!Usable(InterfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    if (Value == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    switch (PolicyType) {
    case AUTO_SUSPEND:
        return ValueLength == sizeof(UCHAR) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    case SUSPEND_DELAY:
        return ValueLength == sizeof(ULONG) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

} // extern "C"
