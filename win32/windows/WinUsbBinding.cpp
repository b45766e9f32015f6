// WinUSB for the library on Windows, bound at run time from the system directory only.
//
// winusb.dll is not one of Windows' known DLLs: imported through the import table, it would be
// looked for beside the host's program first, and a file planted there would run inside the host.
// So the library defines the WinUsb_* functions it calls itself, each calling through a pointer
// bound once, on first use, from the system directory's copy. When the DLL or any entry point is
// missing nothing is bound, and every call fails with the loader's error: no sensor can be opened.
#include <tavik_win32.h>

namespace {

struct WinUsbEntryPoints {
    decltype(&::WinUsb_Initialize) initialize = nullptr;
    decltype(&::WinUsb_Free) free = nullptr;
    decltype(&::WinUsb_QueryInterfaceSettings) queryInterfaceSettings = nullptr;
    decltype(&::WinUsb_QueryPipe) queryPipe = nullptr;
    decltype(&::WinUsb_ReadPipe) readPipe = nullptr;
    decltype(&::WinUsb_GetOverlappedResult) getOverlappedResult = nullptr;
    decltype(&::WinUsb_AbortPipe) abortPipe = nullptr;
    decltype(&::WinUsb_ControlTransfer) controlTransfer = nullptr;
    decltype(&::WinUsb_ResetPipe) resetPipe = nullptr;
    decltype(&::WinUsb_SetPipePolicy) setPipePolicy = nullptr;
    decltype(&::WinUsb_SetPowerPolicy) setPowerPolicy = nullptr;
    // Why nothing is bound: ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND.
    DWORD bindError = ERROR_SUCCESS;
};

template <typename Function> bool Bind(HMODULE module, const char* name, Function& function) {
    // GetProcAddress gives an untyped address; the declaration of the name gives its type.
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

WinUsbEntryPoints BindFromSystemDirectory() {
    WinUsbEntryPoints bound;
    HMODULE module = LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        bound.bindError = ERROR_MOD_NOT_FOUND;
        return bound;
    }
    const bool complete =
        Bind(module, "WinUsb_Initialize", bound.initialize) &&
        Bind(module, "WinUsb_Free", bound.free) &&
        Bind(module, "WinUsb_QueryInterfaceSettings", bound.queryInterfaceSettings) &&
        Bind(module, "WinUsb_QueryPipe", bound.queryPipe) &&
        Bind(module, "WinUsb_ReadPipe", bound.readPipe) &&
        Bind(module, "WinUsb_GetOverlappedResult", bound.getOverlappedResult) &&
        Bind(module, "WinUsb_AbortPipe", bound.abortPipe) &&
        Bind(module, "WinUsb_ControlTransfer", bound.controlTransfer) &&
        Bind(module, "WinUsb_ResetPipe", bound.resetPipe) &&
        Bind(module, "WinUsb_SetPipePolicy", bound.setPipePolicy) &&
        Bind(module, "WinUsb_SetPowerPolicy", bound.setPowerPolicy);
    if (!complete) {
        FreeLibrary(module);
        bound = WinUsbEntryPoints{};
        bound.bindError = ERROR_PROC_NOT_FOUND;
    }
    // Otherwise the module stays loaded for the life of the process: interface handles and
    // reads in flight belong to it, and unloading the library runs nothing of its own.
    return bound;
}

// Bound on the first call from any thread; the language makes the initialisation thread-safe.
const WinUsbEntryPoints& EntryPoints() {
    static const WinUsbEntryPoints entryPoints = BindFromSystemDirectory();
    return entryPoints;
}

// The pointer when bound; otherwise null, with the reason as the thread's last error.
template <typename Function> Function Bound(Function WinUsbEntryPoints::*member) {
    const WinUsbEntryPoints& entryPoints = EntryPoints();
    if (entryPoints.*member == nullptr)
        SetLastError(entryPoints.bindError);
    return entryPoints.*member;
}

} // namespace

BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    auto function = Bound(&WinUsbEntryPoints::initialize);
    return function != nullptr ? function(DeviceHandle, InterfaceHandle) : FALSE;
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    auto function = Bound(&WinUsbEntryPoints::free);
    return function != nullptr ? function(InterfaceHandle) : FALSE;
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                          UCHAR AlternateInterfaceNumber,
                                          PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) {
    auto function = Bound(&WinUsbEntryPoints::queryInterfaceSettings);
    return function != nullptr
               ? function(InterfaceHandle, AlternateInterfaceNumber, UsbAltInterfaceDescriptor)
               : FALSE;
}

BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                             UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                             PWINUSB_PIPE_INFORMATION PipeInformation) {
    auto function = Bound(&WinUsbEntryPoints::queryPipe);
    return function != nullptr
               ? function(InterfaceHandle, AlternateInterfaceNumber, PipeIndex, PipeInformation)
               : FALSE;
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                            ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped) {
    auto function = Bound(&WinUsbEntryPoints::readPipe);
    return function != nullptr ? function(InterfaceHandle, PipeID, Buffer, BufferLength,
                                          LengthTransferred, Overlapped)
                               : FALSE;
}

BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                       LPOVERLAPPED lpOverlapped,
                                       LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    auto function = Bound(&WinUsbEntryPoints::getOverlappedResult);
    return function != nullptr
               ? function(InterfaceHandle, lpOverlapped, lpNumberOfBytesTransferred, bWait)
               : FALSE;
}

BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    auto function = Bound(&WinUsbEntryPoints::abortPipe);
    return function != nullptr ? function(InterfaceHandle, PipeID) : FALSE;
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                   ULONG BufferLength, PULONG LengthTransferred,
                                   LPOVERLAPPED Overlapped) {
    auto function = Bound(&WinUsbEntryPoints::controlTransfer);
    return function != nullptr ? function(InterfaceHandle, SetupPacket, Buffer, BufferLength,
                                          LengthTransferred, Overlapped)
                               : FALSE;
}

BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    auto function = Bound(&WinUsbEntryPoints::resetPipe);
    return function != nullptr ? function(InterfaceHandle, PipeID) : FALSE;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                 ULONG PolicyType, ULONG ValueLength, PVOID Value) {
    auto function = Bound(&WinUsbEntryPoints::setPipePolicy);
    return function != nullptr ? function(InterfaceHandle, PipeID, PolicyType, ValueLength, Value)
                               : FALSE;
}

BOOL WINAPI WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, ULONG PolicyType,
                                  ULONG ValueLength, PVOID Value) {
    auto function = Bound(&WinUsbEntryPoints::setPowerPolicy);
    return function != nullptr ? function(InterfaceHandle, PolicyType, ValueLength, Value) : FALSE;
}
