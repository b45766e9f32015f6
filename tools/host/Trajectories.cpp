// Strokes from the forwarder's events and the system's frames, and the SVG picture of them.
#include "host/Trajectories.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "host/Text.h"

#include <tavik_win32.h>

namespace tavik::host {

std::string StrokeLabel(int sensorId, int pointerId) {
    if (sensorId < 0)
        return "pointer " + std::to_string(pointerId);
    return "sensor " + std::to_string(sensorId) + " (pointer " + std::to_string(pointerId) + ")";
}

TrajectoryRecorder::TrajectoryRecorder(size_t most) : maxPoints(most) {}

void TrajectoryRecorder::Add(const ContactEvent& event) {
    if (event.kind == ContactEventKind::Skip) {
        ++skipped;
        return;
    }
    if (points >= maxPoints) {
        ++leftOut;
        return;
    }
    ++points;
    auto known = std::find(serials.begin(), serials.end(), event.contact);
    if (known == serials.end()) {
        serials.push_back(event.contact);
        Stroke stroke;
        stroke.sensorId = event.sensorId;
        stroke.pointerId = event.pointerId;
        stroke.label = StrokeLabel(event.sensorId, event.pointerId);
        strokes.push_back(std::move(stroke));
        known = serials.end() - 1;
    }
    Stroke& stroke = strokes[static_cast<size_t>(known - serials.begin())];
    switch (event.kind) {
    case ContactEventKind::Down:
        stroke.downs.push_back(event.at);
        stroke.points.push_back(TrajectoryPoint{event.timeMs, event.at, false});
        break;
    case ContactEventKind::Move:
        stroke.points.push_back(TrajectoryPoint{event.timeMs, event.at, true});
        break;
    case ContactEventKind::Lift:
    case ContactEventKind::Up:
        stroke.ups.push_back(event.at);
        stroke.points.push_back(TrajectoryPoint{event.timeMs, event.at, true});
        break;
    case ContactEventKind::Hover:
    case ContactEventKind::HoverMove:
    case ContactEventKind::Leave:
        stroke.points.push_back(TrajectoryPoint{event.timeMs, event.at, false});
        break;
    case ContactEventKind::Skip:
        break;
    }
}

std::vector<Stroke> StrokesFromSystemFrames(const std::vector<SystemFrame>& frames) {
    std::vector<Stroke> strokes;
    std::map<uint32_t, size_t> open;         // pointer id -> its stroke
    std::map<uint32_t, bool> touchingBefore; // pointer id -> was in contact in its last record
    for (const SystemFrame& frame : frames) {
        if (!frame.accepted)
            continue;
        for (const SystemContact& c : frame.contacts) {
            const ScreenPoint at{c.x, c.y};
            const uint32_t flags = c.pointerFlags;
            auto found = open.find(c.pointerId);
            if (found == open.end()) {
                if ((flags & (POINTER_FLAG_UP | POINTER_FLAG_CANCELED)) != 0 ||
                    (flags & POINTER_FLAG_INRANGE) == 0)
                    continue; // an end without a beginning has nothing to draw
                Stroke stroke;
                stroke.pointerId = static_cast<int>(c.pointerId);
                stroke.label = StrokeLabel(-1, stroke.pointerId);
                strokes.push_back(std::move(stroke));
                found = open.insert_or_assign(c.pointerId, strokes.size() - 1).first;
                touchingBefore[c.pointerId] = false;
            }
            Stroke& stroke = strokes[found->second];
            const bool wasTouching = touchingBefore[c.pointerId];
            if ((flags & POINTER_FLAG_DOWN) != 0)
                stroke.downs.push_back(at);
            if ((flags & POINTER_FLAG_UP) != 0 && wasTouching)
                stroke.ups.push_back(at);
            // The stretch to this point lies on the surface when the contact was on it before.
            stroke.points.push_back(TrajectoryPoint{frame.timeMs, at, wasTouching});
            touchingBefore[c.pointerId] = (flags & POINTER_FLAG_INCONTACT) != 0;
            const bool ends =
                (flags & POINTER_FLAG_CANCELED) != 0 || (flags & POINTER_FLAG_INRANGE) == 0;
            if (ends)
                open.erase(found);
        }
    }
    return strokes;
}

void NameBySensor(std::vector<Stroke>& systemStrokes, const std::vector<Stroke>& forwarderStrokes) {
    for (Stroke& stroke : systemStrokes) {
        if (stroke.points.empty())
            continue;
        const double startMs = stroke.points.front().timeMs;
        const Stroke* asked = nullptr;
        for (const Stroke& f : forwarderStrokes)
            if (f.pointerId == stroke.pointerId && !f.points.empty() &&
                f.points.front().timeMs <= startMs &&
                (asked == nullptr || f.points.front().timeMs >= asked->points.front().timeMs))
                asked = &f;
        if (asked == nullptr)
            continue;
        stroke.sensorId = asked->sensorId;
        stroke.label = StrokeLabel(stroke.sensorId, stroke.pointerId);
    }
}

namespace {

// Output units (pixels of the picture) of the layout.
constexpr double panelWidth = 720.0;
constexpr double maxPanelHeight = 540.0; // a portrait monitor is drawn narrower, not taller
constexpr double marginLeft = 64.0;
constexpr double marginRight = 110.0;
constexpr double panelTitleHeight = 34.0;
constexpr double axisHeight = 40.0;
constexpr double headerLine = 20.0;
constexpr double legendLine = 16.0;
// A stroke's colour changes in this many steps along its gesture's time scale; each step on the
// surface is one path, each stretch in hover one dashed path of the colour of its middle.
constexpr int timeColourSteps = 24;
// Points closer than this to the last one drawn (in output units) add nothing to a path.
constexpr double detailStepPx = 0.5;
constexpr double overviewStepPx = 1.0;
constexpr const char* hoverDashes = "6 4";

std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Milliseconds to the thousandth of a second, as the trace shows milliseconds.
std::string Seconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", ms / 1000.0);
    return text;
}

// Early to late: dark blue, teal, orange, red; each distinct from the light panel.
std::string TimeColour(double u) {
    static const double stops[][3] = {{31, 58, 147}, {19, 141, 144}, {230, 126, 34}, {192, 57, 43}};
    constexpr size_t last = sizeof stops / sizeof stops[0] - 1;
    u = std::clamp(u, 0.0, 1.0) * static_cast<double>(last);
    const size_t i = std::min(static_cast<size_t>(u), last - 1);
    const double f = u - static_cast<double>(i);
    char text[8];
    std::snprintf(
        text, sizeof text, "#%02x%02x%02x",
        static_cast<unsigned>(std::lround(stops[i][0] + (stops[i + 1][0] - stops[i][0]) * f)),
        static_cast<unsigned>(std::lround(stops[i][1] + (stops[i + 1][1] - stops[i][1]) * f)),
        static_cast<unsigned>(std::lround(stops[i][2] + (stops[i + 1][2] - stops[i][2]) * f)));
    return text;
}

// The colour step of a time, from the start to the end of `span`.
int ColourStep(double timeMs, double startMs, double spanMs) {
    const double u = std::clamp((timeMs - startMs) / spanMs, 0.0, 1.0);
    return std::min(static_cast<int>(u * timeColourSteps), timeColourSteps - 1);
}

std::string StepColour(int step) {
    return TimeColour((step + 0.5) / timeColourSteps);
}

// A tick spacing in screen pixels that gives at most about ten ticks over `extent`.
int TickStep(int extent) {
    for (int step : {10, 20, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000, 20000})
        if (extent / step <= 10)
            return step;
    return 50000;
}

int64_t Right(const TargetRect& r) {
    return int64_t{r.left} + r.width;
}

int64_t Bottom(const TargetRect& r) {
    return int64_t{r.top} + r.height;
}

bool Meet(const TargetRect& a, const TargetRect& b) {
    return a.left < Right(b) && b.left < Right(a) && a.top < Bottom(b) && b.top < Bottom(a);
}

bool Same(const TargetRect& a, const TargetRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// The screens drawn: those that meet the area.
std::vector<NamedRect> ScreensShown(const Picture& picture) {
    std::vector<NamedRect> shown;
    for (const NamedRect& screen : picture.screens)
        if (Meet(screen.rect, picture.area))
            shown.push_back(screen);
    return shown;
}

// What a panel spans: the area and the screens it meets.
TargetRect Extent(const TargetRect& area, const std::vector<NamedRect>& screens) {
    int64_t left = area.left, top = area.top, right = Right(area), bottom = Bottom(area);
    for (const NamedRect& screen : screens) {
        left = std::min<int64_t>(left, screen.rect.left);
        top = std::min<int64_t>(top, screen.rect.top);
        right = std::max(right, Right(screen.rect));
        bottom = std::max(bottom, Bottom(screen.rect));
    }
    return TargetRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                      static_cast<int>(bottom - top)};
}

// A gesture: strokes that overlap in time, drawn in a panel of their own so that successive
// gestures do not cover each other.
struct Segment {
    std::vector<size_t> strokes;
    double startMs = 0.0;
    double endMs = 0.0;
};

std::vector<Segment> Segments(const std::vector<Stroke>& strokes) {
    std::vector<size_t> order;
    for (size_t i = 0; i < strokes.size(); ++i)
        if (!strokes[i].points.empty())
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return strokes[a].points.front().timeMs < strokes[b].points.front().timeMs;
    });
    std::vector<Segment> segments;
    for (size_t i : order) {
        const double first = strokes[i].points.front().timeMs;
        const double last = strokes[i].points.back().timeMs;
        if (segments.empty() || first > segments.back().endMs)
            segments.push_back(Segment{{}, first, last});
        segments.back().strokes.push_back(i);
        segments.back().endMs = std::max(segments.back().endMs, last);
    }
    return segments;
}

class Panel {
public:
    Panel(const TargetRect& extentDrawn, double top)
        : extent(extentDrawn),
          scale(std::min(panelWidth / extentDrawn.width, maxPanelHeight / extentDrawn.height)),
          originY(top + panelTitleHeight) {}

    double X(double screenX) const { return marginLeft + (screenX - extent.left) * scale; }
    double Y(double screenY) const { return originY + (screenY - extent.top) * scale; }
    double Height() const { return panelTitleHeight + extent.height * scale + axisHeight; }

    void Frame(std::string& svg, const std::string& heading, const Picture& picture,
               const std::vector<NamedRect>& screens) const {
        // Within +-2^17: a rectangle's edges are within 2^16 of an origin within 2^16.
        const int rightEdge = static_cast<int>(Right(extent));
        const int bottomEdge = static_cast<int>(Bottom(extent));
        const double right = X(rightEdge);
        const double bottom = Y(bottomEdge);
        svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(originY - 10) +
               "\" font-size=\"13\" font-weight=\"bold\">" + XmlText(heading) + "</text>\n";
        svg += "  <rect x=\"" + Num(marginLeft) + "\" y=\"" + Num(originY) + "\" width=\"" +
               Num(right - marginLeft) + "\" height=\"" + Num(bottom - originY) +
               "\" fill=\"#f4f4f4\" stroke=\"#888888\"/>\n";
        // Pixel axes: ticks at multiples of the step, labelled with screen coordinates.
        svg += "  <g class=\"axes\" font-size=\"10\" fill=\"#444444\" stroke=\"#888888\">\n";
        const int step = TickStep(std::max(extent.width, extent.height));
        for (int x = FirstTick(extent.left, step); x <= rightEdge; x += step)
            svg += "    <line x1=\"" + Num(X(x)) + "\" y1=\"" + Num(bottom) + "\" x2=\"" +
                   Num(X(x)) + "\" y2=\"" + Num(bottom + 5) + "\"/><text x=\"" + Num(X(x)) +
                   "\" y=\"" + Num(bottom + 17) + "\" text-anchor=\"middle\" stroke=\"none\">" +
                   std::to_string(x) + "</text>\n";
        for (int y = FirstTick(extent.top, step); y <= bottomEdge; y += step)
            svg += "    <line x1=\"" + Num(marginLeft - 5) + "\" y1=\"" + Num(Y(y)) + "\" x2=\"" +
                   Num(marginLeft) + "\" y2=\"" + Num(Y(y)) + "\"/><text x=\"" +
                   Num(marginLeft - 8) + "\" y=\"" + Num(Y(y) + 3.5) +
                   "\" text-anchor=\"end\" stroke=\"none\">" + std::to_string(y) + "</text>\n";
        svg += "    <text x=\"" + Num((marginLeft + right) / 2) + "\" y=\"" + Num(bottom + 32) +
               "\" text-anchor=\"middle\" stroke=\"none\">x (screen pixels)</text>\n";
        svg += "    <text x=\"14\" y=\"" + Num((originY + bottom) / 2) +
               "\" text-anchor=\"middle\" stroke=\"none\" transform=\"rotate(-90 14 " +
               Num((originY + bottom) / 2) + ")\">y (screen pixels)</text>\n";
        svg += "  </g>\n";
        // The edges of the screens, and of the sensor's area where no screen has them.
        for (const NamedRect& screen : screens)
            Outline(svg, "screen", screen.rect, screen.name, "#555555", "");
        if (std::none_of(screens.begin(), screens.end(),
                         [&](const NamedRect& s) { return Same(s.rect, picture.area); }))
            Outline(svg, "area", picture.area, "sensor area", "#9a9a9a",
                    " stroke-dasharray=\"4 3\"");
    }

    // The time scale beside the panel: the colours from `startMs` to `endMs`, shown from the
    // picture's origin.
    void TimeScale(std::string& svg, int id, double startMs, double endMs, double originMs) const {
        const double x = X(extent.left + extent.width) + 24;
        const double top = originY;
        const double height = std::min(extent.height * scale, 240.0);
        const std::string gradient = "time" + std::to_string(id);
        svg +=
            "  <defs><linearGradient id=\"" + gradient + "\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">";
        for (int i = 0; i <= 4; ++i)
            svg += "<stop offset=\"" + Num(i / 4.0) + "\" stop-color=\"" + TimeColour(i / 4.0) +
                   "\"/>";
        svg += "</linearGradient></defs>\n";
        svg += "  <rect class=\"timescale\" x=\"" + Num(x) + "\" y=\"" + Num(top) +
               "\" width=\"12\" height=\"" + Num(height) + "\" fill=\"url(#" + gradient + ")\"/>\n";
        svg += "  <text x=\"" + Num(x + 18) + "\" y=\"" + Num(top + 9) + "\" font-size=\"10\">" +
               Seconds(startMs - originMs) + "</text>\n";
        svg += "  <text x=\"" + Num(x + 18) + "\" y=\"" + Num(top + height) +
               "\" font-size=\"10\">" + Seconds(endMs - originMs) + "</text>\n";
        svg += "  <text x=\"" + Num(x) + "\" y=\"" + Num(top + height + 16) +
               "\" font-size=\"10\">time</text>\n";
    }

    // A path through `points[first..last]`, leaving out points that would add nothing.
    std::string Path(const std::vector<TrajectoryPoint>& points, size_t first, size_t last,
                     double stepPx) const {
        double x = X(points[first].at.x), y = Y(points[first].at.y);
        std::string d = "M" + Num(x) + " " + Num(y);
        for (size_t i = first + 1; i <= last; ++i) {
            const double nx = X(points[i].at.x), ny = Y(points[i].at.y);
            if (i != last && std::hypot(nx - x, ny - y) < stepPx)
                continue;
            d += " L" + Num(nx) + " " + Num(ny);
            x = nx;
            y = ny;
        }
        return d;
    }

private:
    static int FirstTick(int from, int step) {
        const int q = from / step;
        const int tick = q * step;
        return tick < from ? tick + step : tick;
    }

    void Outline(std::string& svg, const char* kind, const TargetRect& r, const std::string& name,
                 const char* colour, const char* dashes) const {
        svg += std::string("  <rect class=\"") + kind + "\" x=\"" + Num(X(r.left)) + "\" y=\"" +
               Num(Y(r.top)) + "\" width=\"" + Num(r.width * scale) + "\" height=\"" +
               Num(r.height * scale) + "\" fill=\"none\" stroke=\"" + colour +
               "\" stroke-width=\"1.5\"" + dashes + "/>\n";
        svg += "  <text x=\"" + Num(X(r.left) + 4) + "\" y=\"" + Num(Y(r.top) + 12) +
               "\" font-size=\"10\" fill=\"" + colour + "\">" + XmlText(name) + "</text>\n";
    }

    TargetRect extent;
    double scale;
    double originY;
};

// A stroke in a gesture's panel: on the surface a path per colour step, each stretch in hover
// one dashed path, so that the dashes run on however short its steps are.
void DrawStroke(std::string& svg, const Panel& panel, const Stroke& stroke, size_t number,
                double startMs, double endMs) {
    const double span = std::max(endMs - startMs, 1.0);
    const std::vector<TrajectoryPoint>& points = stroke.points;
    svg += "  <g id=\"stroke" + std::to_string(number) + "\">\n";
    for (size_t first = 0; first + 1 < points.size();) {
        // The stretches from `first` on that are drawn alike: the same kind, and on the surface
        // the same colour step.
        const bool touching = points[first + 1].touching;
        const auto stepOf = [&](size_t to) {
            return ColourStep((points[to - 1].timeMs + points[to].timeMs) / 2, startMs, span);
        };
        const int step = stepOf(first + 1);
        size_t last = first + 1;
        while (last + 1 < points.size() && points[last + 1].touching == touching &&
               (!touching || stepOf(last + 1) == step))
            ++last;
        const int colour =
            touching ? step
                     : ColourStep((points[first].timeMs + points[last].timeMs) / 2, startMs, span);
        svg += std::string("    <path class=\"") + (touching ? "touch" : "hover") + "\" d=\"" +
               panel.Path(points, first, last, detailStepPx) + "\" fill=\"none\" stroke=\"" +
               StepColour(colour) + "\" stroke-width=\"" + (touching ? "3" : "2") +
               "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"" +
               (touching ? "" : std::string(" stroke-dasharray=\"") + hoverDashes + "\"") + "/>\n";
        first = last;
    }
    // A ring where it came into range hovering: a hover in place has no stretch to dash.
    if (points.size() > 1 && !points[1].touching)
        svg += "    <circle class=\"inrange\" cx=\"" + Num(panel.X(points.front().at.x)) +
               "\" cy=\"" + Num(panel.Y(points.front().at.y)) +
               "\" r=\"6\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1.2\"/>\n";
    if (points.size() == 1)
        svg += "    <circle cx=\"" + Num(panel.X(points.front().at.x)) + "\" cy=\"" +
               Num(panel.Y(points.front().at.y)) + "\" r=\"2\" fill=\"" +
               TimeColour((points.front().timeMs - startMs) / span) + "\"/>\n";
    for (const ScreenPoint& d : stroke.downs)
        svg += "    <circle class=\"down\" cx=\"" + Num(panel.X(d.x)) + "\" cy=\"" +
               Num(panel.Y(d.y)) + "\" r=\"4.5\" fill=\"#222222\" stroke=\"#ffffff\"/>\n";
    for (const ScreenPoint& u : stroke.ups) {
        const double x = panel.X(u.x);
        const double y = panel.Y(u.y);
        svg += "    <path class=\"up\" d=\"M" + Num(x - 4) + " " + Num(y - 4) + " L" + Num(x + 4) +
               " " + Num(y + 4) + " M" + Num(x - 4) + " " + Num(y + 4) + " L" + Num(x + 4) + " " +
               Num(y - 4) + "\" stroke=\"#222222\" stroke-width=\"1.8\"/>\n";
    }
    // Named by its sensor id where known, as the trace names contacts.
    const ScreenPoint& at = points.front().at;
    svg += "    <text class=\"name\" x=\"" + Num(panel.X(at.x) + 6) + "\" y=\"" +
           Num(panel.Y(at.y) - 6) + "\" font-size=\"11\" font-weight=\"bold\">" +
           (stroke.sensorId >= 0 ? std::to_string(stroke.sensorId)
                                 : "p" + std::to_string(stroke.pointerId)) +
           "</text>\n";
    svg += "  </g>\n";
}

// A stroke in the overview: one thin path in the colour of its start along the whole session.
void DrawOverviewStroke(std::string& svg, const Panel& panel, const Stroke& stroke, double startMs,
                        double endMs) {
    const double span = std::max(endMs - startMs, 1.0);
    const std::vector<TrajectoryPoint>& points = stroke.points;
    const std::string colour = TimeColour((points.front().timeMs - startMs) / span);
    if (points.size() == 1) {
        svg += "  <circle class=\"overview\" cx=\"" + Num(panel.X(points.front().at.x)) +
               "\" cy=\"" + Num(panel.Y(points.front().at.y)) + "\" r=\"1.5\" fill=\"" + colour +
               "\"/>\n";
        return;
    }
    svg += "  <path class=\"overview\" d=\"" +
           panel.Path(points, 0, points.size() - 1, overviewStepPx) + "\" fill=\"none\" stroke=\"" +
           colour + "\" stroke-width=\"1.5\" stroke-linecap=\"round\"/>\n";
}

std::string Line(double y, double size, const std::string& text) {
    return "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(size) +
           "\">" + XmlText(text) + "</text>\n";
}

} // namespace

std::string RenderSvg(const Picture& picture) {
    const std::vector<Stroke>& strokes = picture.strokes;
    const std::vector<Segment> segments = Segments(strokes);
    const std::vector<NamedRect> screens = ScreensShown(picture);
    const TargetRect extent = Extent(picture.area, screens);
    const bool overview = segments.size() > maxDetailPanels;
    const size_t detailed = std::min(segments.size(), maxDetailPanels);
    const size_t panels = std::max<size_t>(detailed, 1) + (overview ? 1 : 0);

    std::vector<std::string> header = {picture.summary};
    header.insert(header.end(), picture.notes.begin(), picture.notes.end());
    if (overview)
        header.push_back(std::to_string(segments.size()) +
                         " gestures: the overview shows every stroke, the panels the first " +
                         std::to_string(maxDetailPanels) + "; " +
                         std::to_string(segments.size() - detailed) +
                         " gestures are left out of the panels");
    header.erase(std::remove(header.begin(), header.end(), std::string()), header.end());

    std::vector<std::string> legend;
    size_t strokesInPanels = 0;
    for (size_t p = 0; p < detailed; ++p)
        for (size_t i : segments[p].strokes) {
            if (++strokesInPanels > maxLegendStrokes)
                continue;
            legend.push_back(strokes[i].label + ": " +
                             Seconds(strokes[i].points.front().timeMs - picture.originMs) + " to " +
                             Seconds(strokes[i].points.back().timeMs - picture.originMs) +
                             ", gesture " + std::to_string(p + 1));
        }
    if (strokesInPanels > maxLegendStrokes)
        legend.push_back("and " + std::to_string(strokesInPanels - maxLegendStrokes) +
                         " more strokes");

    const Panel measure(extent, 0);
    const double headerHeight = headerLine * (1.5 + static_cast<double>(header.size()));
    const double legendTop = headerHeight + measure.Height() * static_cast<double>(panels);
    const double width = marginLeft + panelWidth + marginRight;
    const double height = legendTop + legendLine * (static_cast<double>(legend.size()) + 3);

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(width) + "\" height=\"" +
           Num(height) + "\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
           "\" font-family=\"sans-serif\">\n";
    svg +=
        "  <title>" +
        XmlText(picture.summary.empty() ? picture.title : picture.title + " - " + picture.summary) +
        "</title>\n";
    svg +=
        "  <rect width=\"" + Num(width) + "\" height=\"" + Num(height) + "\" fill=\"#ffffff\"/>\n";
    svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(headerLine) +
           "\" font-size=\"14\" font-weight=\"bold\">" + XmlText(picture.title) + "</text>\n";
    for (size_t i = 0; i < header.size(); ++i)
        svg += Line(headerLine * static_cast<double>(i + 2), 12, header[i]);

    double top = headerHeight;
    const std::string on = ", on screen " + FormatRect(picture.area);
    if (segments.empty())
        Panel(extent, top)
            .Frame(svg, "screen " + FormatRect(picture.area) + ": nothing was injected", picture,
                   screens);
    if (overview) {
        const Panel panel(extent, top);
        const double startMs = segments.front().startMs;
        const double endMs = segments.back().endMs;
        panel.Frame(svg,
                    "overview: " + std::to_string(strokes.size()) + " strokes in " +
                        std::to_string(segments.size()) + " gestures, " +
                        Seconds(startMs - picture.originMs) + " to " +
                        Seconds(endMs - picture.originMs) + on,
                    picture, screens);
        panel.TimeScale(svg, 0, startMs, endMs, picture.originMs);
        for (const Segment& segment : segments)
            for (size_t i : segment.strokes)
                DrawOverviewStroke(svg, panel, strokes[i], startMs, endMs);
        top += panel.Height();
    }
    for (size_t p = 0; p < detailed; ++p) {
        const Panel panel(extent, top);
        const Segment& segment = segments[p];
        panel.Frame(svg,
                    "gesture " + std::to_string(p + 1) + " of " + std::to_string(segments.size()) +
                        ", " + Seconds(segment.startMs - picture.originMs) + " to " +
                        Seconds(segment.endMs - picture.originMs) + on,
                    picture, screens);
        panel.TimeScale(svg, static_cast<int>(p + 1), segment.startMs, segment.endMs,
                        picture.originMs);
        for (size_t i : segment.strokes)
            DrawStroke(svg, panel, strokes[i], i + 1, segment.startMs, segment.endMs);
        top += panel.Height();
    }

    double y = legendTop + legendLine;
    svg += Line(y, 11,
                "solid: on the surface; dashed: hovering in range; ring: came into range; dot: "
                "touch-down; cross: lift;");
    svg += Line(y += legendLine, 11,
                "number: sensor id; colour: time, as on the scale beside each panel; times from "
                "the start of the trace");
    for (const std::string& entry : legend)
        svg += Line(y += legendLine, 11, entry);
    svg += "</svg>\n";
    return svg;
}

} // namespace tavik::host
