// A person calibrating on the simulated sensor: the gesture the demo plays for --calibrate.
//
// The sensor's glass sits a little off, a little small and a little turned on the monitor (what
// a calibration is for). The person touches the five targets in the order the calibration asks
// for them, each within a few pixels, holding still with a trembling finger, and touches the
// bottom right one 120 pixels off the first time; the calibration asks for it and its opposite
// corner again, and the person touches both well.
#pragma once

#include "host/Gesture.h"
#include "host/Orientation.h"
#include "host/ScreenMapping.h"

namespace tavik::demo {

// Where the sensor reports a finger at a place of the monitor (fractions of its size), before
// the sensor's mounting (the orientation) is undone.
host::SensorPoint GlassView(host::SensorPoint screen);

// The presses as reports, for a calibration on `monitor` with the sensor mounted as
// `orientation` says.
host::Gesture CalibrationGesture(const host::TargetRect& monitor,
                                 const host::Orientation& orientation);

} // namespace tavik::demo
