// The whole road of a sensor position to a pixel: the orientation first, then the calibration's
// map onto the target when there is one, else the plain mapping.
#pragma once

#include <optional>
#include <string>

#include "host/Calibration.h"
#include "host/Orientation.h"
#include "host/ScreenMapping.h"

namespace tavik::host {

struct TouchMapping {
    TargetRect target;
    Orientation orientation;
    std::optional<AffineMap> calibration;

    // The pixel of a sample at (x, y) in sensor units.
    ScreenPoint Map(double x, double y) const;
};

// "as mounted, not calibrated", "turned 90 degrees, calibrated (1.4 px)": for headers and lines.
std::string DescribeMapping(const TouchMapping& mapping, double residualPx = 0.0);

} // namespace tavik::host
