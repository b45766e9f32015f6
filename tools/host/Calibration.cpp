// The least-squares fit of a calibration, and where its map puts a sensor position.
#include "host/Calibration.h"

#include <algorithm>
#include <cmath>

namespace tavik::host {

namespace {

// Below this share of the touches' spread the determinant counts as zero: the touches lie on
// one line (or on one point) and leave a direction of the map undetermined.
constexpr double collinearShare = 1e-6;

struct Moments {
    double mx = 0, my = 0, sxx = 0, sxy = 0, syy = 0;
};

// One row of the map by least squares about the touches' centre, where the normal equations are
// a well-conditioned 2x2 system.
AffineRow FitRow(const std::vector<CalibrationTouch>& touches, const Moments& m, double det,
                 double (*target)(const CalibrationTouch&)) {
    double mean = 0;
    for (const CalibrationTouch& t : touches)
        mean += target(t);
    mean /= static_cast<double>(touches.size());
    double sxu = 0, syu = 0;
    for (const CalibrationTouch& t : touches) {
        sxu += (t.sensor.x - m.mx) * (target(t) - mean);
        syu += (t.sensor.y - m.my) * (target(t) - mean);
    }
    AffineRow row;
    row.a = (sxu * m.syy - syu * m.sxy) / det;
    row.b = (syu * m.sxx - sxu * m.sxy) / det;
    row.c = mean - row.a * m.mx - row.b * m.my;
    return row;
}

} // namespace

SensorPoint AffineMap::Apply(SensorPoint p) const {
    return SensorPoint{x.a * p.x + x.b * p.y + x.c, y.a * p.x + y.b * p.y + y.c};
}

bool operator==(const AffineMap& a, const AffineMap& b) {
    const auto same = [](const AffineRow& r, const AffineRow& s) {
        return r.a == s.a && r.b == s.b && r.c == s.c;
    };
    return same(a.x, b.x) && same(a.y, b.y);
}

ScreenPoint MapCalibrated(const TargetRect& monitor, const AffineMap& map, SensorPoint p) {
    // Fractions of the monitor map onto its pixels as sensor units do onto a rectangle.
    const SensorPoint at = map.Apply(p);
    return MapToScreen(monitor, at.x * sensorFullScale, at.y * sensorFullScale);
}

SensorPoint PixelCentre(int x, int y, int width, int height) {
    return SensorPoint{(x + 0.5) / width, (y + 0.5) / height};
}

double ResidualPx(const AffineMap& map, const CalibrationTouch& touch, int width, int height) {
    const SensorPoint at = map.Apply(touch.sensor);
    return std::hypot((at.x - touch.target.x) * width, (at.y - touch.target.y) * height);
}

std::optional<CalibrationFit> FitCalibration(const std::vector<CalibrationTouch>& touches,
                                             int width, int height, std::string& error) {
    if (touches.size() < 3) {
        error = "a calibration needs at least three touches, got " + std::to_string(touches.size());
        return std::nullopt;
    }
    Moments m;
    for (const CalibrationTouch& t : touches) {
        m.mx += t.sensor.x;
        m.my += t.sensor.y;
    }
    m.mx /= static_cast<double>(touches.size());
    m.my /= static_cast<double>(touches.size());
    for (const CalibrationTouch& t : touches) {
        const double dx = t.sensor.x - m.mx;
        const double dy = t.sensor.y - m.my;
        m.sxx += dx * dx;
        m.sxy += dx * dy;
        m.syy += dy * dy;
    }
    const double det = m.sxx * m.syy - m.sxy * m.sxy;
    const double spread = m.sxx + m.syy;
    if (!(det > collinearShare * spread * spread)) {
        error = "the touches lie on one line, so they do not fix the map";
        return std::nullopt;
    }
    CalibrationFit fit;
    fit.map.x = FitRow(touches, m, det, [](const CalibrationTouch& t) { return t.target.x; });
    fit.map.y = FitRow(touches, m, det, [](const CalibrationTouch& t) { return t.target.y; });
    double squares = 0;
    for (const CalibrationTouch& t : touches) {
        const double r = ResidualPx(fit.map, t, width, height);
        squares += r * r;
        fit.maxPx = std::max(fit.maxPx, r);
    }
    fit.rmsPx = std::sqrt(squares / static_cast<double>(touches.size()));
    return fit;
}

} // namespace tavik::host
