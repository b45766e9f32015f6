// The soak's sensor: an endless, repeatable stream of 64-byte reports.
//
// Hands come and go in cycles of 75 to 400 ms. In cycle k, 1 + k % 7 fingers arrive 25 scans
// apart, each hovering for 12 scans before it touches; they move, lift into hover one after the
// other, and the cycle ends with at least 40 scans in which every finger hovers, after which all
// of them leave together and the next hand's first finger arrives. Every scan has a contact, so
// the sensor never falls silent; frames of five fingers or more span two reports. The hover at
// the end of each cycle is what lets the system take new contacts again after a restart of its
// touch injection has cancelled the old ones.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "host/Gesture.h"

namespace tavik::soak {

class SensorStream {
public:
    // The next report: the next scan's first, or the rest of the current one.
    std::vector<uint8_t> Next();
    // True when the next report starts a scan: the sensor may go away there without cutting a
    // frame.
    bool AtScanStart() const { return rest.empty(); }
    uint64_t Scans() const { return scans; }

    // The contacts of scan `scan` of cycle `cycle`.
    static host::SensorFrame Scan(uint64_t cycle, uint32_t scan);
    static uint32_t CycleScans(uint64_t cycle);

private:
    std::deque<std::vector<uint8_t>> rest;
    uint64_t cycle = 0;
    uint32_t scanInCycle = 0;
    uint64_t scans = 0;
};

} // namespace tavik::soak
