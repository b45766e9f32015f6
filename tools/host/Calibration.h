// Calibration: an affine map from the sensor's surface onto a monitor, fitted by least squares.
//
// The map takes an oriented sensor position (see Orientation.h) to a place on the monitor in
// fractions of its size: 0 is the left or top edge of its first pixel, 1 the far edge of its
// last one. Kept in fractions, a calibration stays right when the monitor's resolution changes,
// as the glass on the screen does not move; its residual is given in the pixels of the monitor
// it was made on. The identity map is the plain mapping of ScreenMapping.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/Orientation.h"
#include "host/ScreenMapping.h"

namespace tavik::host {

// u = x.a * sensor x + x.b * sensor y + x.c, and the same for v with y.
struct AffineRow {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
};

struct AffineMap {
    AffineRow x{1.0, 0.0, 0.0};
    AffineRow y{0.0, 1.0, 0.0};

    // Monitor fractions of a sensor position.
    SensorPoint Apply(SensorPoint p) const;
};

bool operator==(const AffineMap& a, const AffineMap& b);

// The pixel a calibrated sensor position lands on, held within the monitor.
ScreenPoint MapCalibrated(const TargetRect& monitor, const AffineMap& map, SensorPoint p);

// One touch of a calibration: where the sensor saw it, and the pixel of the target it was
// meant for, as a monitor fraction of that pixel's centre.
struct CalibrationTouch {
    SensorPoint sensor;
    SensorPoint target;
};

// The monitor fraction of the centre of pixel (x, y) of a monitor of `width` x `height`.
SensorPoint PixelCentre(int x, int y, int width, int height);

struct CalibrationFit {
    AffineMap map;
    // Distance from each touch, mapped, to its target, in the monitor's pixels.
    double rmsPx = 0.0;
    double maxPx = 0.0;
};

// The least-squares map over `touches` for a monitor of `width` x `height` pixels. Nothing, with
// the reason in `error`, for fewer than three touches or touches that lie on one line.
std::optional<CalibrationFit> FitCalibration(const std::vector<CalibrationTouch>& touches,
                                             int width, int height, std::string& error);

// How far `touch`, mapped by `map`, lies from its target, in pixels of a `width` x `height`
// monitor.
double ResidualPx(const AffineMap& map, const CalibrationTouch& touch, int width, int height);

} // namespace tavik::host
