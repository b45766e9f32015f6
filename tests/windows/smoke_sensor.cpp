// The input half of the real DLL against a sensor that the system itself presents: the device is
// registered with the system's device setup, its interface path leads through a link in the
// object namespace to a message-mode pipe that this program serves, and the system's winusb.dll
// is the test sensor's (testsensor/). Discovery, the firmware version, bypass mode and the pump
// then run through the system's SetupAPI, kernel and loader.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>

#include "tavik/TavikDeviceReader.h"

#include "Paths.h"
#include "Reports.h"
#include "Smoke.h"
#include "TestSensor.h"

namespace {

using orvo::pc::tavik::ITouchQueueInteraction;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;
using tavik::smoke::Abandon;
using tavik::smoke::Check;
using tavik::smoke::Directory;
using tavik::smoke::ModulePath;
using tavik::smoke::RunToEnd;
using tavik::smoke::SamePath;
using tavik::test::MakeReport;
using tavik::test::RawRecord;
using Bytes = std::vector<uint8_t>;

const GUID sensorInterfaceClass = {
    0xCDCFA3E2, 0x0E68, 0x494C, {0xA1, 0x11, 0xC4, 0x20, 0x88, 0xEA, 0xDA, 0x39}};
const wchar_t* const instanceId = L"ROOT\\TAVIKSENSOR\\0000";
const wchar_t* const deviceClassesKey = L"System\\CurrentControlSet\\Control\\DeviceClasses\\"
                                        L"{cdcfa3e2-0e68-494c-a111-c42088eada39}\\";
constexpr DWORD waitMs = 5000;

std::wstring PipeName() {
    return L"tavik-test-sensor-" + std::to_wstring(GetCurrentProcessId());
}

// A hardware identifier list: strings separated by nulls, ending in an empty string.
Bytes MultiString(const std::vector<std::wstring>& strings) {
    std::wstring joined;
    for (const std::wstring& string : strings)
        joined += string + L'\0';
    joined += L'\0';
    const auto* bytes = reinterpret_cast<const uint8_t*>(joined.data());
    return Bytes(bytes, bytes + joined.size() * sizeof(wchar_t));
}

// NtCreateSymbolicLinkObject's arguments, declared here as the native API documents them.
struct CountedString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    CountedString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using CreateSymbolicLink = LONG(WINAPI*)(PHANDLE, ACCESS_MASK, ObjectAttributes*, CountedString*);
constexpr ULONG objCaseInsensitive = 0x40;
constexpr ACCESS_MASK symbolicLinkAllAccess = 0xF0001;

CountedString Counted(std::wstring& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    return CountedString{bytes, bytes, text.data()};
}

// The sensor as the system's device setup knows it: a device of the sensor's interface class
// with one linked interface, and the interface path's link to the pipe. Removed at the end.
class RegisteredSensor {
public:
    RegisteredSensor() {
        set = SetupDiCreateDeviceInfoList(&sensorInterfaceClass, nullptr);
        device.cbSize = sizeof device;
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        registered = set != INVALID_HANDLE_VALUE &&
                     SetupDiCreateDeviceInfoW(set, instanceId, &sensorInterfaceClass, nullptr,
                                              nullptr, 0, &device) &&
                     SetHardwareIds(MultiString({L"USB\\VID_FFFF&PID_000D&REV_0102&MI_00",
                                                 L"USB\\VID_FFFF&PID_000D&MI_00"})) &&
                     SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) &&
                     SetupDiCreateDeviceInterfaceW(set, &device, &sensorInterfaceClass, nullptr, 0,
                                                   &interfaceData) &&
                     ReadPath(interfaceData) && Link() && MakeLink();
    }
    RegisteredSensor(const RegisteredSensor&) = delete;
    RegisteredSensor& operator=(const RegisteredSensor&) = delete;
    ~RegisteredSensor() {
        if (link != nullptr)
            CloseHandle(link);
        if (set != INVALID_HANDLE_VALUE) {
            SetupDiRemoveDevice(set, &device);
            SetupDiDestroyDeviceInfoList(set);
        }
    }

    bool Registered() const { return registered; }
    const std::wstring& Path() const { return path; }

    bool SetHardwareIds(const Bytes& data) {
        return SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, data.data(),
                                                 static_cast<DWORD>(data.size())) != FALSE;
    }

private:
    bool ReadPath(SP_DEVICE_INTERFACE_DATA& interfaceData) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return false;
        std::vector<uint64_t> storage(size / sizeof(uint64_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, size, nullptr, nullptr))
            return false;
        path = detail->DevicePath;
        return path.rfind(L"\\\\?\\", 0) == 0;
    }

    // An interface is present once its Control key says Linked = 1, as a driver's enabling of
    // the interface would set it.
    bool Link() {
        const std::wstring key = deviceClassesKey + (L"##?#" + path.substr(4)) + L"\\#\\Control";
        HKEY control = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &control, nullptr) != ERROR_SUCCESS)
            return false;
        const DWORD linked = 1;
        const LONG written = RegSetValueExW(control, L"Linked", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&linked), sizeof linked);
        RegCloseKey(control);
        return written == ERROR_SUCCESS;
    }

    // \??\<interface path> -> the pipe: what a driver's symbolic link would be. Temporary: it
    // lives while this object holds its handle.
    bool MakeLink() {
        auto create = reinterpret_cast<CreateSymbolicLink>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
        if (create == nullptr)
            return false;
        std::wstring name = L"\\??\\" + path.substr(4);
        std::wstring target = L"\\Device\\NamedPipe\\" + PipeName();
        CountedString countedName = Counted(name);
        CountedString countedTarget = Counted(target);
        ObjectAttributes attributes{sizeof attributes,  nullptr, &countedName,
                                    objCaseInsensitive, nullptr, nullptr};
        return create(&link, symbolicLinkAllAccess, &attributes, &countedTarget) == 0;
    }

    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
    std::wstring path;
    HANDLE link = nullptr;
    bool registered = false;
};

// The sensor plugged in: the serving end of one pipe connection. A thread takes the control
// transfers that the host writes; Serve completes the host's next read; Unplug removes it.
class PluggedSensor {
public:
    PluggedSensor() {
        const std::wstring name = L"\\\\.\\pipe\\" + PipeName();
        pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            requests = std::thread([this] { TakeRequests(); });
    }
    PluggedSensor(const PluggedSensor&) = delete;
    PluggedSensor& operator=(const PluggedSensor&) = delete;
    ~PluggedSensor() { Unplug(); }

    bool Plugged() const { return pipe != INVALID_HANDLE_VALUE; }
    // Whether a host has opened the sensor's interface.
    bool Reached() const { return reached.load(); }

    bool Serve(const Bytes& report) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        const bool ok = (WriteFile(pipe, report.data(), static_cast<DWORD>(report.size()), nullptr,
                                   &overlapped) ||
                         GetLastError() == ERROR_IO_PENDING) &&
                        GetOverlappedResult(pipe, &overlapped, &written, TRUE) &&
                        written == report.size();
        CloseHandle(overlapped.hEvent);
        return ok;
    }

    // The control transfers received so far, once there are at least `count` (or the wait ends).
    std::vector<Bytes> Requests(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        received.wait_for(guard, std::chrono::milliseconds(waitMs),
                          [&] { return taken.size() >= count; });
        return taken;
    }

    // Surprise removal: the serving end goes, and the host's reads fail.
    void Unplug() {
        if (pipe == INVALID_HANDLE_VALUE)
            return;
        stopping.store(true);
        CancelIoEx(pipe, nullptr);
        requests.join();
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }

private:
    void TakeRequests() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD size = 0;
        bool connected = ConnectNamedPipe(pipe, &overlapped) != FALSE ||
                         GetLastError() == ERROR_PIPE_CONNECTED ||
                         (GetLastError() == ERROR_IO_PENDING &&
                          GetOverlappedResult(pipe, &overlapped, &size, TRUE));
        reached.store(connected);
        while (connected && !stopping.load()) {
            uint8_t message[4096];
            ResetEvent(overlapped.hEvent);
            if (!ReadFile(pipe, message, sizeof message, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING)
                break;
            if (!GetOverlappedResult(pipe, &overlapped, &size, TRUE))
                break;
            std::lock_guard<std::mutex> guard(lock);
            taken.emplace_back(message, message + size);
            received.notify_all();
        }
        CloseHandle(overlapped.hEvent);
    }

    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::thread requests;
    std::atomic<bool> stopping{false};
    std::atomic<bool> reached{false};
    std::mutex lock;
    std::condition_variable received;
    std::vector<Bytes> taken;
};

// Keeps every batch, on the pumping thread; the main thread waits for a number of them.
class RecordingConsumer : public ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        std::lock_guard<std::mutex> guard(lock);
        batches.push_back(batch);
        arrived.notify_all();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }

    std::vector<std::vector<TouchEvent>> Batches(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::milliseconds(waitMs),
                         [&] { return batches.size() >= count; });
        return batches;
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<TouchEvent>> batches;
};

// One PumpData run on a thread of its own.
class PumpRun {
public:
    PumpRun(TavikDeviceReader& pumped, ITouchQueueInteraction& consumer) : reader(pumped) {
        reader.SetPumpingDataStatus(1);
        thread = std::thread([this, &consumer] {
            result.store(reader.PumpData(&consumer));
            std::lock_guard<std::mutex> guard(lock);
            finished = true;
            ended.notify_all();
        });
    }
    PumpRun(const PumpRun&) = delete;
    PumpRun& operator=(const PumpRun&) = delete;
    ~PumpRun() {
        reader.SetPumpingDataStatus(0);
        Result();
    }

    // PumpData's result, once it has returned.
    int Result() {
        {
            std::unique_lock<std::mutex> guard(lock);
            if (!ended.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return finished; }))
                Abandon("PumpData returns");
        }
        if (thread.joinable())
            thread.join();
        return result.load();
    }

private:
    TavikDeviceReader& reader;
    std::thread thread;
    std::atomic<int> result{-1};
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
};

long ReadsInFlight() {
    auto function = reinterpret_cast<tavik::testsensor::ReadsInFlightFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"winusb.dll"),
                                               tavik::testsensor::readsInFlightExport)));
    return function != nullptr ? function() : -1;
}

// Polls until the pump has posted its next read: no report is waiting, and one is in flight.
bool ReadInFlightSoon() {
    for (int look = 0; look < 500; ++look) {
        if (ReadsInFlight() == 1)
            return true;
        Sleep(10);
    }
    return false;
}

// Two frames of the report format: two contacts in one report, six spanning two reports.
const Bytes twoContacts = MakeReport(2, {RawRecord{0x03, 1, 0x4000, 0x2000, 0x0100, 0x0080, 0x40},
                                         RawRecord{0x02, 2, 0x8000, 0xC000, 0x0200, 0x0200, 0}});

RawRecord SixthsContact(uint8_t id) {
    return RawRecord{0x01, id, static_cast<uint16_t>(0x1000 * id), 0x6000, 0x0040, 0x0040, 0x20};
}
const Bytes sixContactsFirst =
    MakeReport(6, {SixthsContact(1), SixthsContact(2), SixthsContact(3), SixthsContact(4)});
const Bytes sixContactsSecond = MakeReport(0, {SixthsContact(5), SixthsContact(6)}, 0xEE);

bool IsTwoContacts(const std::vector<TouchEvent>& batch) {
    return batch.size() == 2 && batch[0].id == 1 && batch[0].touching && batch[0].x == 0.5 &&
           batch[0].y == 0.25 && batch[0].width == 0.0078125 && batch[0].height == 0.00390625 &&
           batch[0].pressure == 0.5 && batch[0].rawWidth == 256 && batch[0].rawHeight == 128 &&
           batch[0].rawPressure == 64 && batch[1].id == 2 && !batch[1].touching &&
           batch[1].x == 1.0 && batch[1].y == 1.5 && batch[1].rawWidth == 512 &&
           batch[1].rawPressure == 0;
}

void FirmwareVersions(RegisteredSensor& registered) {
    struct Row {
        Bytes hardwareIds;
        const wchar_t* version; // null: none known
        const char* what;
    };
    // 260 units exactly, no terminator, the revision token at the very end: only a reader that
    // stops at its buffer's end reads 1.02.
    std::wstring full = L"USB\\VID_FFFF&PID_000D&";
    full += std::wstring(260 - full.size() - 9, L'X') + L"&REV_0102";
    const auto* fullBytes = reinterpret_cast<const uint8_t*>(full.data());
    const std::vector<Row> rows = {
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_0102"}), L"1.02", "REV_0102 reads 1.02"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_0102&MI_00"}), L"1.02",
         "a token after the revision does not count"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_1234"}), L"12.34", "REV_1234 reads 12.34"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_0010"}), L"0.10",
         "REV_0010 reads 0.10: one leading zero goes"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_0005"}), L"0.05", "REV_0005 reads 0.05"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_102"}), L"1.02", "REV_102 reads 1.02"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_12345"}), L"12.345", "REV_12345 reads 12.345"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_0"}), L".0", "REV_0 reads .0"},
        {MultiString({L"USB\\VID_FFFF&PID_000D&REV_"}), L".", "REV_ reads a lone point"},
        {MultiString({L"USB\\VID_FFFF&&PID_000D&&&REV_0203"}), L"2.03",
         "a run of separators counts as one"},
        {MultiString({L"USB\\VID_FFFF&PID_000D"}), nullptr, "no revision token: no version"},
        {MultiString({L"USB\\VID_FFFF&PID_000D", L"USB\\VID_FFFF&PID_000D&REV_0102"}), nullptr,
         "a revision in the second string does not count"},
        {Bytes(fullBytes, fullBytes + full.size() * sizeof(wchar_t)), L"1.02",
         "a property that fills the 520-byte buffer without a terminator is cut at its end"},
    };
    for (const Row& row : rows) {
        const bool stored = registered.SetHardwareIds(row.hardwareIds);
        PluggedSensor sensor;
        TavikDeviceReader reader;
        const int opened = reader.Open();
        std::wstring version = L"kept";
        const int known = reader.GetFirmwareVersion(&version);
        const bool ok = row.version != nullptr ? known == 1 && version == row.version
                                               : known == 0 && version == L"kept";
        Check(stored && opened == 1 && ok,
              std::string("firmware version through 16-bit strings: ") + row.what);
        reader.Close();
    }
    registered.SetHardwareIds(MultiString({L"USB\\VID_FFFF&PID_000D&REV_0215"}));
}

void Bypass(TavikDeviceReader& reader, PluggedSensor& sensor) {
    const Bytes setup = {0x21, 0x09, 0x03, 0x03, 0x00, 0x00, 0x08, 0x00};
    auto transfer = [&](uint8_t byte4) {
        Bytes expected = setup;
        const Bytes data = {0x03, 0x05, 0x00, 0x00, byte4, 0x00, 0x00, 0x00};
        expected.insert(expected.end(), data.begin(), data.end());
        return expected;
    };
    const int on = reader.SetBypassMode(1);
    const int negative = reader.SetBypassMode(-7);
    const int off = reader.SetBypassMode(0);
    const std::vector<Bytes> requests = sensor.Requests(3);
    Check(on != 0 && negative != 0 && off != 0, "SetBypassMode succeeds on the open sensor");
    Check(requests.size() == 3 && requests[0] == transfer(0x0F) && requests[1] == transfer(0x0F) &&
              requests[2] == transfer(0x10),
          "the sensor receives SET_REPORT 21 09 03 03 00 00 08 00 with data byte 4 = 0F for 1 "
          "and -7, 10 for 0");
}

void Pump(TavikDeviceReader& reader, PluggedSensor& sensor) {
    RecordingConsumer consumer;
    {
        PumpRun run(reader, consumer);
        const bool served = sensor.Serve(twoContacts) && sensor.Serve(sixContactsFirst) &&
                            sensor.Serve(sixContactsSecond);
        const auto batches = consumer.Batches(2);
        Check(served && batches.size() == 2 && IsTwoContacts(batches[0]),
              "a report of two contacts arrives as one batch with its decoded values");
        bool sixOk = batches.size() == 2 && batches[1].size() == 7 && batches[1][0].id == 2;
        for (size_t i = 1; sixOk && i < 7; ++i)
            sixOk = batches[1][i].id == i && batches[1][i].x == 0.125 * static_cast<double>(i) &&
                    batches[1][i].y == 0.75 && batches[1][i].pressure == 0.25;
        Check(sixOk, "a frame of six contacts spanning two reports arrives whole, after the "
                     "carried-over sample");

        Check(ReadInFlightSoon(), "the pump keeps one read in flight while no report comes");
        reader.SetPumpingDataStatus(0);
        Check(run.Result() == TavikDeviceReader::PumpStopped,
              "stopped from the main thread with a read in flight, PumpData returns 1");
        Check(ReadsInFlight() == 0, "no read is in flight once PumpData has returned");
    }

    // The aborted read took nothing: a report served now reaches the next run.
    RecordingConsumer next;
    PumpRun run(reader, next);
    const bool served = sensor.Serve(twoContacts);
    const auto batches = next.Batches(1);
    Check(served && batches.size() == 1 && IsTwoContacts(batches[0]),
          "a report served after the stop reaches the next run");
    Check(ReadInFlightSoon(), "the next run keeps its read in flight");
    sensor.Unplug();
    Check(run.Result() == TavikDeviceReader::PumpDeviceFailed,
          "the sensor's removal with a read in flight ends PumpData with 3");
    Check(ReadsInFlight() == 0, "no read is in flight after the removal");
    Check(reader.ReportsRead() == 4 && reader.FramesDelivered() == 3 &&
              reader.FramesDroppedUnfinished() == 0 && reader.FailedReads() == 1,
          "the reader counts 4 reports read, 3 frames delivered, none cut, the removal's failed "
          "read");
}

std::wstring SystemDirectory() {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    return system;
}

// With no usable winusb.dll in the system directory, the reader reaches the sensor's interface
// but opens nothing, and the copy beside the program is not loaded in its place. Each case runs
// in a process of its own, which has not bound WinUSB yet, with the system's copy moved aside
// and `replacement` (if any) in its place.
void WithoutUsableWinUsb(const wchar_t* replacement, const char* what) {
    const std::wstring installed = SystemDirectory() + L"\\winusb.dll";
    const std::wstring away = installed + L".away";
    PluggedSensor sensor;
    const bool moved = MoveFileW(installed.c_str(), away.c_str()) != FALSE;
    const std::wstring program = ModulePath(nullptr);
    const bool replaced = moved && (replacement == nullptr ||
                                    CopyFileW((Directory(program) + L"\\" + replacement).c_str(),
                                              installed.c_str(), TRUE) != FALSE);

    DWORD seen = 0;
    const bool ran = replaced && RunToEnd(program, L"--open-once", seen);
    if (replacement != nullptr)
        DeleteFileW(installed.c_str());
    const bool restored = !moved || MoveFileW(away.c_str(), installed.c_str()) != FALSE;
    Check(ran && restored && sensor.Reached() &&
              (seen & (tavik::smoke::openSucceeded | tavik::smoke::winUsbLoaded)) == 0,
          std::string("with ") + what +
              ", Open reaches the sensor's interface and returns 0, and no winusb.dll stays "
              "loaded (not the one beside the program either)");
}

void SensorOnTheSystem() {
    if (!tavik::smoke::TestSensorInstalled()) {
        std::printf("   skipped: the test sensor is not the system's winusb.dll "
                    "(tavik_smoke --test-sensor, as ./tavik test runs it under Wine)\n");
        return;
    }
    RegisteredSensor registered;
    Check(registered.Registered(),
          "the sensor is registered with the system's device setup, its interface linked");
    if (!registered.Registered())
        return;

    WithoutUsableWinUsb(nullptr, "no winusb.dll in the system directory");
    WithoutUsableWinUsb(L"winusb-lacking-entry-point\\winusb.dll",
                        "a system winusb.dll that lacks WinUsb_SetPipePolicy");
    FirmwareVersions(registered);

    TavikDeviceReader reader;
    {
        PluggedSensor sensor;
        Check(sensor.Plugged() && reader.Open() == 1 &&
                  reader.LastOpenError() == TavikDeviceReader::OpenError::None,
              "Open finds the sensor through SetupAPI, opens its interface path and initialises "
              "WinUSB, switching its selective suspend off and its pipe's AUTO_FLUSH on");
        std::wstring version;
        Check(reader.GetFirmwareVersion(&version) == 1 && version == L"2.15",
              "the open reader gives the firmware version of the sensor it found");

        const std::wstring system = SystemDirectory();
        const std::wstring program = Directory(ModulePath(nullptr));
        const HMODULE winUsb = GetModuleHandleW(L"winusb.dll");
        Check(
            GetFileAttributesW((program + L"\\winusb.dll").c_str()) != INVALID_FILE_ATTRIBUTES &&
                winUsb != nullptr && SamePath(Directory(ModulePath(winUsb)), system),
            "WinUSB comes from the system directory, though a winusb.dll sits beside the program");

        Bypass(reader, sensor);
        Pump(reader, sensor);
        Check(reader.Close() == 1, "Close after the removal returns 1");
    }
    {
        PluggedSensor again;
        Check(again.Plugged() && reader.Open() == 1, "Open again finds the sensor plugged back in");
        RecordingConsumer consumer;
        PumpRun run(reader, consumer);
        const bool served = again.Serve(twoContacts);
        const auto batches = consumer.Batches(1);
        Check(served && batches.size() == 1 && IsTwoContacts(batches[0]),
              "the reopened sensor's reports are pumped");
        reader.SetPumpingDataStatus(0);
        Check(run.Result() == TavikDeviceReader::PumpStopped && reader.Close() == 1,
              "the reopened reader stops and closes");
    }
}

} // namespace

int tavik::smoke::OpenOnce() {
    TavikDeviceReader reader;
    int seen = reader.Open() == 1 ? openSucceeded : 0;
    if (GetModuleHandleW(L"winusb.dll") != nullptr)
        seen |= winUsbLoaded;
    reader.Close();
    return seen;
}

TAVIK_SMOKE_GROUP("sensor", SensorOnTheSystem);
