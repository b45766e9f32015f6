// The firmware version derived from any hardware identifier property.
//
// Input: the property as stored, two bytes (little-endian) per UTF-16 unit, so 520 bytes fill the
// buffer the reader gives for it; up to 261 units are taken, one more than fits. The property
// need not end in nulls. Bytes beyond those 522 describe a second sensor: two bytes give the
// first property's length in units (modulo 262), the rest is the second property. The first
// sensor then cannot be opened, so that Open goes on to the second, whose version it must give.
// The properties go through the reader's own use of device setup twice: by Open on a new reader,
// and by a direct call (first sensor) on a reader that already knows a version. Both results are
// compared with a small reference of the derivation written here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "FuzzHarness.h"
#include "tavik/TavikDeviceReader.h"

namespace {

constexpr size_t bufferUnits = 260;
constexpr size_t inputUnits = bufferUnits + 1;

// The version that the property yields, or nothing when the cached version must stay as it was.
// Kept apart from the reader's code on purpose: plain index arithmetic, no tokeniser.
std::optional<std::wstring> Derive(const std::vector<WCHAR>& property) {
    // A property that is absent or does not fit cannot be read, and gives nothing.
    std::vector<WCHAR> buffer(bufferUnits, L'\0');
    if (!property.empty() && property.size() <= bufferUnits)
        for (size_t i = 0; i < property.size(); ++i)
            buffer[i] = property[i];
    size_t end = 0;
    while (end < bufferUnits && buffer[end] != L'\0')
        ++end;
    const std::wstring first(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));

    size_t at = 0;
    while (at < first.size()) {
        while (at < first.size() && first[at] == L'&')
            ++at;
        size_t stop = at;
        while (stop < first.size() && first[stop] != L'&')
            ++stop;
        if (stop > at) {
            const std::wstring token = first.substr(at, stop - at);
            if (token.find(L"REV") != std::wstring::npos) {
                const size_t underscore = token.find(L'_');
                if (underscore == std::wstring::npos)
                    return std::nullopt;
                std::wstring version = token.substr(underscore + 1);
                version.insert(version.begin() + static_cast<std::ptrdiff_t>(version.size() / 2),
                               L'.');
                if (version.front() == L'0')
                    version.erase(version.begin());
                return version;
            }
        }
        at = stop;
    }
    return std::nullopt;
}

class Reader : public orvo::pc::tavik::TavikDeviceReader {
public:
    // The derivation on its own, for a device of an information set made as discovery makes it.
    void CacheFrom(const std::wstring& known) {
        firmwareVersion = known;
        const GUID sensorClass = tavik::sim::TouchSensorInterfaceClass();
        HDEVINFO set = SetupDiGetClassDevsW(&sensorClass, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        FUZZ_CHECK(set != INVALID_HANDLE_VALUE, "the sensor's class can be enumerated");
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        FUZZ_CHECK(SetupDiEnumDeviceInfo(set, 0, &device), "the sensor is enumerated");
        CacheFirmwareVersion(set, &device);
        SetupDiDestroyDeviceInfoList(set);
    }
    const std::wstring& Version() const { return firmwareVersion; }
};

} // namespace

namespace {

std::vector<WCHAR> Units(const uint8_t* data, size_t size) {
    std::vector<WCHAR> units;
    for (size_t i = 0; i + 1 < size && units.size() < inputUnits; i += 2)
        units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    return units;
}

tavik::sim::UsbDevice Attach(int index, const std::vector<WCHAR>& property) {
    auto description = tavik::sim::TouchSensorDescription(index);
    description.hardwareIds.clear();
    description.hardwareIdData = property;
    return tavik::sim::AttachUsbDevice(description);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t firstBytes = size < 2 * inputUnits ? size : 2 * inputUnits;
    std::vector<WCHAR> property = Units(data, firstBytes);
    const bool twoSensors = size > firstBytes + 2;
    std::vector<WCHAR> second;
    if (twoSensors) {
        const size_t count =
            (data[firstBytes] | static_cast<size_t>(data[firstBytes + 1]) << 8) % (inputUnits + 1);
        property.resize(count);
        second = Units(data + firstBytes + 2, size - firstBytes - 2);
    }
    const std::optional<std::wstring> derived = Derive(property);
    // The sensor opened gives the version: the second when the first cannot be opened.
    const std::optional<std::wstring> byOpen = twoSensors ? Derive(second) : derived;

    tavik::sim::Reset();
    tavik::sim::UseVirtualTime(true);
    {
        tavik::sim::UsbDevice first = Attach(0, property);
        if (twoSensors) {
            first.FailCreateFile(ERROR_ACCESS_DENIED);
            Attach(1, second);
        }

        Reader opened;
        FUZZ_CHECK(opened.Open() == 1, "a sensor opens whatever its identifier");
        std::wstring version = L"untouched";
        const int known = opened.GetFirmwareVersion(&version);
        if (byOpen) {
            FUZZ_CHECK(known == 1, "a derived version is reported");
            FUZZ_CHECK(version == *byOpen, "Open caches the derived version");
        } else {
            FUZZ_CHECK(known == 0, "no version is reported when none was derived");
            FUZZ_CHECK(version == L"untouched", "the caller's string is left as it was");
        }
        opened.Close();

        // A reader that knows a version replaces it only with a derived one.
        Reader direct;
        direct.CacheFrom(L"9.87");
        FUZZ_CHECK(direct.Version() == derived.value_or(L"9.87"),
                   "a known version is replaced by the derived one or kept");
    }
    FUZZ_CHECK(tavik::sim::TakeViolations().empty(), "the simulated machine saw no violation");
    FUZZ_CHECK(tavik::sim::Leaks().empty(), "nothing is left held");
    // What the machine recorded goes within the input that made it, so that the fuzzer's leak
    // check sees a balanced input.
    tavik::sim::Reset();
    return 0;
}
