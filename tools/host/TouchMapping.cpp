#include "host/TouchMapping.h"

#include <cstdio>

namespace tavik::host {

ScreenPoint TouchMapping::Map(double x, double y) const {
    const SensorPoint oriented = Orient(orientation, SensorPoint{x, y});
    if (calibration)
        return MapCalibrated(target, *calibration, oriented);
    return MapToScreen(target, oriented.x, oriented.y);
}

std::string DescribeMapping(const TouchMapping& mapping, double residualPx) {
    std::string text = DescribeOrientation(mapping.orientation);
    if (!mapping.calibration)
        return text + ", not calibrated";
    char residual[64];
    std::snprintf(residual, sizeof residual, ", calibrated (residual %.1f px)", residualPx);
    return text + residual;
}

} // namespace tavik::host
