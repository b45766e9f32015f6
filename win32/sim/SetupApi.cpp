// The simulated machine's device setup: device information sets over the attached USB devices,
// their interfaces, interface details and hardware identifiers.
//
// A set is a snapshot taken when SetupDiGetClassDevsW makes it, as on Windows: a device that
// arrives later is not in it, one that leaves stays in it (opening its path then fails). Every
// device has one interface, of its description's interface class. What the library gets wrong shows
// as Windows shows it: records whose cbSize is not their size are refused, a buffer too small gives
// ERROR_INSUFFICIENT_BUFFER with the size needed (a detail record is then not written, a
// property's buffer holds what fit), enumerations end with ERROR_NO_MORE_ITEMS, and a set left
// undestroyed is a leak at test end.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include <tavik_win32/sim/Usb.h>

#include "MachineState.h"
#include "UsbState.h"

namespace tavik::sim {

using namespace detail;

namespace {

constexpr DWORD errorInvalidData = 13U; // the device has no such property
constexpr DWORD interfaceActive = 0x00000001U;

struct DeviceInfoSetObject : Object {
    DeviceInfoSetObject() : Object(ObjectKind::DeviceInfoSet) {}
    GUID interfaceClass{};
    std::vector<std::shared_ptr<UsbDeviceState>> devices;
};

struct SetupArea : Area {
    size_t setsCreated = 0;
    DWORD classDevsError = ERROR_SUCCESS;
    double classDevsMs = 0.0;

    void Reset() override {
        Guard guard(Mutex());
        setsCreated = 0;
        classDevsError = ERROR_SUCCESS;
        classDevsMs = 0.0;
    }
    void ReportLeaks(std::vector<std::string>&) override {} // open sets are open handles
};

// Registered when the library loads, like every area; never destroyed.
SetupArea& setupArea = *new SetupArea();

BOOL Fail(DWORD error) {
    SetLastErrorCode(error);
    return FALSE;
}

DeviceInfoSetObject* SetOf(HDEVINFO handle, const char* api) {
    auto object = FindObject(handle, ObjectKind::DeviceInfoSet, api);
    return object ? static_cast<DeviceInfoSetObject*>(object.get()) : nullptr;
}

std::shared_ptr<UsbDeviceState> Member(const DeviceInfoSetObject& set, DWORD instance) {
    for (const auto& device : set.devices)
        if (device->instance == instance)
            return device;
    return nullptr;
}

// The device that a caller's SP_DEVINFO_DATA names, or null with the last error set.
std::shared_ptr<UsbDeviceState> DeviceOf(const DeviceInfoSetObject& set,
                                         const SP_DEVINFO_DATA* data) {
    if (data == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastErrorCode(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    auto device = Member(set, data->DevInst);
    if (!device)
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return device;
}

void Describe(const UsbDeviceState& device, SP_DEVINFO_DATA& data) {
    data.ClassGuid = GUID{};
    data.DevInst = device.instance;
    data.Reserved = device.instance;
}

// The hardware identifier property as stored: each string with its null, then the list's null.
std::vector<WCHAR> HardwareIdData(const UsbDeviceDescription& description) {
    if (!description.hardwareIdData.empty())
        return description.hardwareIdData;
    std::vector<WCHAR> data;
    if (description.hardwareIds.empty())
        return data;
    for (const std::wstring& id : description.hardwareIds) {
        data.insert(data.end(), id.begin(), id.end());
        data.push_back(L'\0');
    }
    data.push_back(L'\0');
    return data;
}

} // namespace

size_t DeviceInfoSetsCreated() {
    Guard guard(Mutex());
    return setupArea.setsCreated;
}

void FailSetupDiGetClassDevs(DWORD error) {
    Guard guard(Mutex());
    setupArea.classDevsError = error;
}

void SetDeviceSetupDuration(double ms) {
    Guard guard(Mutex());
    setupArea.classDevsMs = ms;
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    Guard guard(Mutex());
    if (setupArea.classDevsMs > 0.0)
        TakeTimeLocked(guard, setupArea.classDevsMs);
    if (setupArea.classDevsError != ERROR_SUCCESS) {
        SetLastErrorCode(setupArea.classDevsError);
        return INVALID_HANDLE_VALUE;
    }
    // Only interface sets of one class are simulated; the rest is refused, not guessed at.
    if ((Flags & DIGCF_DEVICEINTERFACE) == 0 || (Flags & DIGCF_ALLCLASSES) != 0 ||
        Enumerator != nullptr) {
        SetLastErrorCode(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (ClassGuid == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSetObject>();
    set->interfaceClass = *ClassGuid;
    for (const auto& device : AttachedDevices())
        if (device->description.interfaceClass == *ClassGuid &&
            (device->present || (Flags & DIGCF_PRESENT) == 0))
            set->devices.push_back(device);
    ++setupArea.setsCreated;
    SetLastErrorCode(ERROR_SUCCESS);
    return InsertObject(set);
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
    Guard guard(Mutex());
    DeviceInfoSetObject* set = SetOf(DeviceInfoSet, "SetupDiEnumDeviceInfo");
    if (set == nullptr)
        return FALSE;
    if (DeviceInfoData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set->devices.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    Describe(*set->devices[MemberIndex], *DeviceInfoData);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    Guard guard(Mutex());
    DeviceInfoSetObject* set = SetOf(DeviceInfoSet, "SetupDiEnumDeviceInterfaces");
    if (set == nullptr)
        return FALSE;
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // The interfaces of the class: of the one device named, or of every device in the set.
    std::vector<std::shared_ptr<UsbDeviceState>> owners;
    if (DeviceInfoData != nullptr) {
        auto device = DeviceOf(*set, DeviceInfoData);
        if (!device)
            return FALSE;
        owners.push_back(device);
    } else {
        owners = set->devices;
    }
    // A set made for present devices lists only enabled interfaces: a device whose interface's
    // driver did not start is in the set, with no interface of the class.
    owners.erase(std::remove_if(owners.begin(), owners.end(),
                                [&](const std::shared_ptr<UsbDeviceState>& device) {
                                    return device->description.interfaceClass !=
                                               *InterfaceClassGuid ||
                                           !device->description.interfaceActive;
                                }),
                 owners.end());
    if (MemberIndex >= owners.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    const UsbDeviceState& owner = *owners[MemberIndex];
    DeviceInterfaceData->InterfaceClassGuid = *InterfaceClassGuid;
    DeviceInterfaceData->Flags = owner.present ? interfaceActive : 0U;
    DeviceInterfaceData->Reserved = owner.instance;
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    Guard guard(Mutex());
    DeviceInfoSetObject* set = SetOf(DeviceInfoSet, "SetupDiGetDeviceInterfaceDetailW");
    if (set == nullptr)
        return FALSE;
    if (DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    auto device = Member(*set, static_cast<DWORD>(DeviceInterfaceData->Reserved));
    if (!device)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);

    const std::wstring& path = device->description.devicePath;
    const size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const size_t pathBytes = (path.size() + 1) * sizeof(WCHAR);
    const DWORD required = static_cast<DWORD>(pathOffset + pathBytes);
    if (DeviceInterfaceDetailData == nullptr) {
        // The size query: no buffer, and no size claimed for it.
        if (DeviceInterfaceDetailDataSize != 0)
            return Fail(ERROR_INVALID_USER_BUFFER);
        if (RequiredSize != nullptr)
            *RequiredSize = required;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize is the fixed part's size, not the buffer's: a common mistake that Windows refuses.
    if (DeviceInterfaceDetailDataSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < required) {
        if (RequiredSize != nullptr)
            *RequiredSize = required;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The path runs on past the declared one-character array: written as bytes of the record.
    std::memcpy(reinterpret_cast<unsigned char*>(DeviceInterfaceDetailData) + pathOffset,
                path.c_str(), pathBytes);
    if (RequiredSize != nullptr)
        *RequiredSize = required;
    if (DeviceInfoData != nullptr)
        Describe(*device, *DeviceInfoData);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    Guard guard(Mutex());
    DeviceInfoSetObject* set = SetOf(DeviceInfoSet, "SetupDiGetDeviceRegistryPropertyW");
    if (set == nullptr)
        return FALSE;
    auto device = DeviceOf(*set, DeviceInfoData);
    if (!device)
        return FALSE;
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (Property != SPDRP_HARDWAREID)
        return Fail(errorInvalidData); // the simulated devices have no other property
    const std::vector<WCHAR> data = HardwareIdData(device->description);
    if (data.empty())
        return Fail(errorInvalidData);
    const DWORD bytes = static_cast<DWORD>(data.size() * sizeof(WCHAR));
    if (RequiredSize != nullptr)
        *RequiredSize = bytes;
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = REG_MULTI_SZ;
    if (PropertyBufferSize < bytes) {
        // Windows leaves the buffer's content undefined when the property does not fit; here it
        // holds the part that fit, so that a caller using it anyway reads a cut identifier.
        if (PropertyBuffer != nullptr)
            std::memcpy(PropertyBuffer, data.data(), PropertyBufferSize);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(PropertyBuffer, data.data(), bytes);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    Guard guard(Mutex());
    if (!RemoveObject(DeviceInfoSet, ObjectKind::DeviceInfoSet, "SetupDiDestroyDeviceInfoList"))
        return FALSE;
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}
