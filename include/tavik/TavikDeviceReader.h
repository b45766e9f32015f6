// The reader of the USB touch sensor.
//
// Finds the sensor by its WinUSB device-interface class, opens it (up to nine attempts, 250 ms
// apart), keeps one 64-byte read outstanding on its interrupt-IN pipe while PumpData runs, and
// hands every complete frame to the host's consumer on the pumping thread.
//
// Threads: every operation may be called from any thread, in any interleaving; the reader then
// ends either closed or fully open. PumpData runs on a thread of the host's own (one run at a
// time). Close stops a running pump through a closing flag of its own, which no status a host
// stores can undo, waits for it and for a bypass transfer in flight, and returns with the
// reader closed; a Close during Open's search ends that search before its next attempt (Open
// returns 0), and an Open begun during a Close waits for it to finish first. SetPumpingDataStatus
// never waits for discovery, a pump or a transfer. The count accessors and LastOpenError take no
// lock.
//
// A subclass that overrides PumpingDataStopped (or anything else the pump calls) must call Close
// in its own destructor when it may be destroyed while pumping: by the time the base destructor
// runs, the subclass is gone and its override can no longer be called, so only the subclass can
// stop the pump in time.
//
// Results: 1 success, 0 failure; PumpData's further values are listed at the constants below.
// Not copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>

#include "tavik/Export.h"
#include "tavik/ITouchDeviceReader.h"

namespace orvo::pc::tavik {

// One outstanding overlapped read: the I/O record and the report it fills.
struct tagReadBlock {
    OVERLAPPED overlapped;
    unsigned char buffer[64];
};

TAVIK_SUPPRESS_DLL_INTERFACE_WARNING

class TAVIK_API TavikDeviceReader : public ITouchDeviceReader {
public:
    // PumpData results.
    // Ended by a status of 0 (or by PumpingDataStopped, as a subclass decides) or by Close; also
    // the result when the interface settings cannot be read, as on a reader that is not open.
    static constexpr int PumpStopped = 1;
    // A pipe of the interface could not be queried; nothing was posted.
    static constexpr int PumpPipeQueryFailed = 2;
    // The sensor cannot be read: it is gone (the Windows versions answer 433, 22, 2, 1167 or
    // 1617), reads kept failing (ReadFailureLimit in a row, or for ReadFailureTimeLimitMs), or no
    // event could be made. The reader is closed by then: Open searches for the sensor again.
    static constexpr int PumpDeviceFailed = 3;
    // The consumer pointer was null; the device was not touched.
    static constexpr int PumpNoConsumer = 4;
    // The interrupt-IN pipe's packets may be longer than a report and WinUSB refused to discard
    // the rest of such a packet (AUTO_FLUSH), so that one would shift every later report;
    // nothing was posted.
    static constexpr int PumpPipeUnsuitable = 5;

    // Failed reads that end a pump run when they come in a row. Between two, a stalled pipe is
    // reset and the pump waits, 1 ms after the first failure and twice as long after each next.
    static constexpr int ReadFailureLimit = 8;
    // Time spent failing, from the first failed read of a row, that ends a pump run.
    static constexpr unsigned ReadFailureTimeLimitMs = 500;
    // The time-out of the bypass-mode control transfer.
    static constexpr unsigned BypassTransferTimeoutMs = 1000;

    // Why the last Open failed.
    enum class OpenError : int {
        // The last Open opened the sensor, or it was open already (also before any Open).
        None = 0,
        // No device of the sensor's interface class is present, or none lists an enabled
        // interface (its driver did not start).
        NoSensor,
        // A sensor is present but another program has it open: its interface was refused with
        // ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION (WinUSB serves one program at a time).
        InUse,
        // A sensor's interface opened, but WinUSB could not be initialised on it (also where the
        // system has no usable WinUSB).
        WinUsbFailed,
        // A sensor is present but its interface did not open for another reason (it went away
        // during the search, say); LastOpenSystemError tells the error.
        CannotOpen,
        // Device setup could not list the devices of the class.
        SearchFailed,
        // Close was called during the search, or Open came from the consumer of a pump run that
        // Close is ending.
        Cancelled,
    };

    // Called with each completed transfer of the interrupt-IN pipe (its bytes and the length
    // that came, 0 to 64) before it is decoded, on the pumping thread: also the reports that
    // form no frame (a further report without its frame, a short or zero-length packet). The
    // bytes are lent for the call. It must not call back into this reader's pump control.
    using ReportObserver = void (*)(void* context, const uint8_t* report, size_t length);

    TavikDeviceReader();
    // Closes the device, stopping a running pump first, as Close does (see the subclass rule
    // above).
    ~TavikDeviceReader() override;
    TavikDeviceReader(const TavikDeviceReader&) = delete;
    TavikDeviceReader& operator=(const TavikDeviceReader&) = delete;

    // 0 when the reader is not open; otherwise the control transfer's result (nonzero on success;
    // 0 with ERROR_SEM_TIMEOUT after BypassTransferTimeoutMs). Any nonzero `bypass` means on.
    // The transfer runs without the reader's lock, so that a stop is never held up by it.
    int SetBypassMode(int bypass) override;
    // Blocks the calling thread until stopped (see the results above); on a reader that is not
    // open it returns 1 at once, as it does when another run is in progress. When it returns, no
    // read is in flight any more. The consumer is called on this thread with no lock held, so it
    // may call SetPumpingDataStatus (or Close, which then stops the pump and leaves the release
    // to it). An exception from the consumer passes through; it comes between two reads, so none
    // is in flight. Each run makes its own event; the last run's is closed by the next run, by
    // Close or by destruction.
    int PumpData(ITouchQueueInteraction* consumer) override;
    int PumpingDataStopped() override;
    // Stores the status; 0 also wakes a waiting pump. Any thread, at once: it takes only the
    // short lock around the pump's event, never the one discovery holds.
    void SetPumpingDataStatus(int status) override;
    // 1 when the device is open, 0 when every attempt failed (LastOpenError says why): up to
    // nine attempts, 250 ms apart, at once 1 on an open reader. Discovery tries every present
    // device of the class until one opens and WinUSB initialises on it. The reader's lock is
    // held for each attempt, not for the pauses between them.
    int Open() override;
    // Stops a running pump and waits for it, ends a search in progress (without waiting for
    // it), waits for a bypass transfer in flight, then releases the device (WinUSB first, then its
    // file) and the last pump run's event. Always 1; harmless when closed.
    int Close() override;
    // Copies the version of the sensor opened last: 1, or 0 (string untouched) when none is
    // known or version is null. It follows the sensor: a reader that opens another sensor gives
    // that one's version, and one whose identifier has no revision gives none. Close keeps it.
    int GetFirmwareVersion(std::wstring* version) override;

    // Why the last Open returned 0 (None after one that returned 1), and the system error behind
    // it (0 when there is none, as for NoSensor). Any thread, no lock.
    OpenError LastOpenError() const;
    DWORD LastOpenSystemError() const;

    // Sets the report observer (null: none); false, and nothing changed, while a pump runs.
    // Unset, it costs the pump one test of a pointer per report.
    bool SetReportObserver(ReportObserver observer, void* context);

    // Counts since construction, for a host to judge a session by. Each may be read from any
    // thread at any time without a lock, and costs the pump one plain store when it changes.
    // Completed reads handed to the decoder, whatever their length (zero included).
    uint64_t ReportsRead() const;
    // Batches handed to the consumer.
    uint64_t FramesDelivered() const;
    // Frames whose announced count never arrived: cut off by the next frame-start report, or
    // still open when their pump run ended. Their records are dropped.
    uint64_t FramesDroppedUnfinished() const;
    // Further reports (count 0) that brought records with no frame to continue: their frame's
    // first report was lost. Their records are dropped.
    uint64_t ReportsWithoutFrame() const;
    // Records that a transfer ended inside (the length check drops them).
    uint64_t RecordsCutShort() const;
    // Records whose id already came earlier in the same frame (passed on as they are).
    uint64_t RecordsWithRepeatedId() const;
    // Reads that failed or could not be posted (the pump's own cancellations aside).
    uint64_t FailedReads() const;
    // Pipe resets the pump made after a halted read.
    uint64_t PipeResets() const;

protected:
    // Derives firmwareVersion from the revision token of the device's hardware identifier
    // (&REV_0102 gives 1.02); leaves it unchanged when the property cannot be read or its first
    // identifier has no such token. Needs readerLock.
    void CacheFirmwareVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData);
    // One discovery-and-open attempt, for a reader that is not open and holds no handles: 1 when
    // a device was opened and WinUSB initialised on it; it then has its policies set and gives
    // firmwareVersion. A device that does not open, or whose WinUSB initialisation fails, is
    // passed over (its interface closed at once). The three values are accepted and not used.
    // Needs readerLock.
    int OpenDevice(uint16_t vendorId, uint16_t productId, uint16_t interfaceNumber);
    // Releases both handles (WinUSB first, then the file), without locking and without changing
    // deviceOpen; nothing may be using them. Always 1.
    int CloseDevice();
    // Posts one 64-byte read of `pipeId` on `block`, signalling `event` on completion. The
    // block must be zeroed first and must not have a read in flight.
    void PostReadEndpoint(uint8_t pipeId, void* event, tagReadBlock* block);
    // Decodes the records that the completed read on `block` holds in full and delivers the
    // frame once its announced count has arrived, keeping the counts. A frame-start report drops
    // the records of a frame left unfinished (the carried-over sample stays). Pumping thread.
    void CompleteReadEndpoint(ITouchQueueInteraction* consumer, std::vector<TouchEvent>& batch,
                              int& expectedCount, tagReadBlock* block);

    // Locks, taken in this order: readerLock, then eventLock; neither is held while the reader
    // calls the consumer or waits for the device, a pause or a transfer.
    // Protected by readerLock: deviceHandle, winUsbHandle, deviceOpen's changes (it is read
    // without), firmwareVersion, and the private run, search and transfer state below. A pump
    // run and a bypass transfer use the handles without it, having registered under it.
    HANDLE deviceHandle;
    WINUSB_INTERFACE_HANDLE winUsbHandle;
    // Protected by eventLock: its store by the pump, its signal by SetPumpingDataStatus and
    // Close, its release by Close and by the next run.
    HANDLE readEvent;
    // Atomic, no lock.
    std::atomic<int32_t> pumpingStatus;
    std::atomic<bool> deviceOpen;
    std::mutex readerLock;
    std::mutex eventLock;
    std::wstring firmwareVersion;
    // Records decoded since the last frame-start report; kept from one pump run to the next.
    // Only the pumping thread uses it.
    int receivedCount;

private:
    // A count that one thread at a time writes (the pumping thread, handed on under readerLock
    // from one run to the next) and any thread reads.
    class Count {
    public:
        void Add(uint64_t n = 1) {
            value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
        uint64_t Get() const { return value.load(std::memory_order_relaxed); }

    private:
        std::atomic<uint64_t> value{0};
    };

    // The pump run proper, on an interface that stays valid until it returns.
    int Pump(ITouchQueueInteraction* consumer, WINUSB_INTERFACE_HANDLE usb);
    // True once the run is to end: Close's flag, or the stop query.
    bool Stopping();
    // Waits, under readerLock, until no pump and no control transfer uses the handles.
    void WaitUntilUnused(std::unique_lock<std::mutex>& lock);
    // Stores `event` as the pump's event and closes the one it replaces, which no signal can
    // reach any more (SetPumpingDataStatus signals only under eventLock).
    void ReplaceEvent(HANDLE event);
    void SetOpenError(OpenError error, DWORD systemError);

    // Under readerLock: a pump run is in progress (on pumpThread), control transfers run, a
    // search is in progress, Closes since construction (a search makes no attempt after one),
    // Closes still waiting to release, a Close from the consumer whose release the run does as
    // it ends.
    bool pumpRunning;
    std::thread::id pumpThread;
    int transfersInFlight;
    bool opening;
    uint64_t closes;
    int closesWaiting;
    bool releaseAtRunEnd;
    // The attempt's outcome, under readerLock while Open searches.
    OpenError attemptError;
    DWORD attemptSystemError;
    // Set under readerLock; the pump reads it without: a Close is under way.
    std::atomic<bool> closing;
    // Signalled under readerLock when a pump run, a transfer, a search or a Close ends.
    std::condition_variable handlesIdle;
    // The last Open's error in the high half, its system error in the low half.
    std::atomic<uint64_t> lastOpenError;
    // Set under readerLock while no pump runs; read by the pump, which started under it.
    ReportObserver reportObserver;
    void* reportObserverContext;
    // The ids of the frame being collected, a bit each (pumping thread).
    uint64_t frameIds[4];

    Count reportsRead;
    Count framesDelivered;
    Count framesDroppedUnfinished;
    Count reportsWithoutFrame;
    Count recordsCutShort;
    Count recordsWithRepeatedId;
    Count failedReads;
    Count pipeResets;
};

} // namespace orvo::pc::tavik
