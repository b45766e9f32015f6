#include "host/Trajectories.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "host/Text.h"

#include <tavik_win32.h>

namespace tavik::host {

void TrajectoryRecorder::Add(const ContactEvent& event) {
    if (event.kind == ContactEventKind::Skip) {
        ++skipped;
        return;
    }
    auto known = std::find(serials.begin(), serials.end(), event.contact);
    if (known == serials.end()) {
        serials.push_back(event.contact);
        strokes.push_back(Stroke{"contact " + std::to_string(event.contact) + ": sensor id " +
                                     std::to_string(event.sensorId) + ", pointer " +
                                     std::to_string(event.pointerId),
                                 {},
                                 {},
                                 {}});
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
                strokes.push_back(Stroke{"pointer " + std::to_string(c.pointerId) + ", stroke " +
                                             std::to_string(strokes.size() + 1),
                                         {},
                                         {},
                                         {}});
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

namespace {

// Output units (pixels of the picture) of the layout.
constexpr double panelWidth = 720.0;
constexpr double marginLeft = 64.0;
constexpr double marginRight = 110.0;
constexpr double panelTitleHeight = 34.0;
constexpr double axisHeight = 40.0;
constexpr double headerLine = 20.0;
constexpr double legendLine = 16.0;

std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string Seconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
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

// A tick spacing in screen pixels that gives at most about ten ticks over `extent`.
int TickStep(int extent) {
    for (int step : {10, 20, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000, 20000})
        if (extent / step <= 10)
            return step;
    return 50000;
}

// A gesture segment: strokes that overlap in time, drawn in a panel of their own so that
// successive gestures do not cover each other.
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
    Panel(const TargetRect& screen, double top)
        : area(screen), scale(panelWidth / screen.width), originY(top + panelTitleHeight) {}

    double X(double screenX) const { return marginLeft + (screenX - area.left) * scale; }
    double Y(double screenY) const { return originY + (screenY - area.top) * scale; }
    double Height() const { return panelTitleHeight + area.height * scale + axisHeight; }

    void Frame(std::string& svg, const std::string& heading) const {
        const double bottom = Y(area.top + area.height);
        svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(originY - 10) +
               "\" font-size=\"13\" font-weight=\"bold\">" + XmlText(heading) + "</text>\n";
        svg += "  <rect x=\"" + Num(marginLeft) + "\" y=\"" + Num(originY) + "\" width=\"" +
               Num(panelWidth) + "\" height=\"" + Num(bottom - originY) +
               "\" fill=\"#f4f4f4\" stroke=\"#888888\"/>\n";
        // Pixel axes: ticks at multiples of the step, labelled with screen coordinates.
        svg += "  <g class=\"axes\" font-size=\"10\" fill=\"#444444\" stroke=\"#888888\">\n";
        const int step = TickStep(std::max(area.width, area.height));
        for (int x = FirstTick(area.left, step); x <= area.left + area.width; x += step)
            svg += "    <line x1=\"" + Num(X(x)) + "\" y1=\"" + Num(bottom) + "\" x2=\"" +
                   Num(X(x)) + "\" y2=\"" + Num(bottom + 5) + "\"/><text x=\"" + Num(X(x)) +
                   "\" y=\"" + Num(bottom + 17) + "\" text-anchor=\"middle\" stroke=\"none\">" +
                   std::to_string(x) + "</text>\n";
        for (int y = FirstTick(area.top, step); y <= area.top + area.height; y += step)
            svg += "    <line x1=\"" + Num(marginLeft - 5) + "\" y1=\"" + Num(Y(y)) + "\" x2=\"" +
                   Num(marginLeft) + "\" y2=\"" + Num(Y(y)) + "\"/><text x=\"" +
                   Num(marginLeft - 8) + "\" y=\"" + Num(Y(y) + 3.5) +
                   "\" text-anchor=\"end\" stroke=\"none\">" + std::to_string(y) + "</text>\n";
        svg += "    <text x=\"" + Num(marginLeft + panelWidth / 2) + "\" y=\"" + Num(bottom + 32) +
               "\" text-anchor=\"middle\" stroke=\"none\">x (screen pixels)</text>\n";
        svg += "    <text x=\"14\" y=\"" + Num((originY + bottom) / 2) +
               "\" text-anchor=\"middle\" stroke=\"none\" transform=\"rotate(-90 14 " +
               Num((originY + bottom) / 2) + ")\">y (screen pixels)</text>\n";
        svg += "  </g>\n";
    }

    // The time scale beside the panel: the colours from the segment's start to its end.
    void TimeScale(std::string& svg, int id, double startMs, double endMs) const {
        const double x = marginLeft + panelWidth + 24;
        const double top = originY;
        const double height = std::min(area.height * scale, 240.0);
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
               Seconds(startMs) + "</text>\n";
        svg += "  <text x=\"" + Num(x + 18) + "\" y=\"" + Num(top + height) +
               "\" font-size=\"10\">" + Seconds(endMs) + "</text>\n";
        svg += "  <text x=\"" + Num(x) + "\" y=\"" + Num(top + height + 16) +
               "\" font-size=\"10\">time</text>\n";
    }

private:
    static int FirstTick(int from, int step) {
        const int q = from / step;
        const int tick = q * step;
        return tick < from ? tick + step : tick;
    }

    TargetRect area;
    double scale;
    double originY;
};

void DrawStroke(std::string& svg, const Panel& panel, const Stroke& stroke, size_t number,
                double startMs, double endMs) {
    const double span = std::max(endMs - startMs, 1.0);
    svg += "  <g id=\"stroke" + std::to_string(number) + "\">\n";
    // Each stretch between two points in the colour of its time; on the surface solid, in hover
    // dashed and as wide, so that it stays visible.
    for (size_t i = 1; i < stroke.points.size(); ++i) {
        const TrajectoryPoint& a = stroke.points[i - 1];
        const TrajectoryPoint& b = stroke.points[i];
        const double u = ((a.timeMs + b.timeMs) / 2 - startMs) / span;
        svg += std::string("    <line class=\"") + (b.touching ? "touch" : "hover") + "\" x1=\"" +
               Num(panel.X(a.at.x)) + "\" y1=\"" + Num(panel.Y(a.at.y)) + "\" x2=\"" +
               Num(panel.X(b.at.x)) + "\" y2=\"" + Num(panel.Y(b.at.y)) + "\" stroke=\"" +
               TimeColour(u) + "\" stroke-width=\"" + (b.touching ? "3" : "2") +
               "\" stroke-linecap=\"round\"" + (b.touching ? "" : " stroke-dasharray=\"5 3\"") +
               "/>\n";
    }
    if (stroke.points.size() == 1) {
        const TrajectoryPoint& only = stroke.points.front();
        svg += "    <circle cx=\"" + Num(panel.X(only.at.x)) + "\" cy=\"" +
               Num(panel.Y(only.at.y)) + "\" r=\"2\" fill=\"" +
               TimeColour((only.timeMs - startMs) / span) + "\"/>\n";
    }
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
    const ScreenPoint& first = stroke.points.front().at;
    svg += "    <text x=\"" + Num(panel.X(first.x) + 6) + "\" y=\"" + Num(panel.Y(first.y) - 6) +
           "\" font-size=\"11\" font-weight=\"bold\">" + std::to_string(number) + "</text>\n";
    svg += "  </g>\n";
}

} // namespace

std::string RenderSvg(const std::vector<Stroke>& strokes, const TargetRect& area,
                      const std::string& title, const std::string& summary) {
    const std::vector<Segment> segments = Segments(strokes);
    const Panel measure(area, 0);
    const double headerHeight = headerLine * (summary.empty() ? 1.5 : 2.5);
    const size_t panels = std::max<size_t>(segments.size(), 1);
    const double legendTop = headerHeight + measure.Height() * static_cast<double>(panels);
    const double width = marginLeft + panelWidth + marginRight;
    const double height = legendTop + legendLine * (static_cast<double>(strokes.size()) + 2);

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(width) + "\" height=\"" +
           Num(height) + "\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
           "\" font-family=\"sans-serif\">\n";
    svg += "  <title>" + XmlText(summary.empty() ? title : title + " - " + summary) + "</title>\n";
    svg +=
        "  <rect width=\"" + Num(width) + "\" height=\"" + Num(height) + "\" fill=\"#ffffff\"/>\n";
    svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(headerLine) +
           "\" font-size=\"14\" font-weight=\"bold\">" + XmlText(title) + "</text>\n";
    if (!summary.empty())
        svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(headerLine * 2) +
               "\" font-size=\"12\">" + XmlText(summary) + "</text>\n";

    std::vector<std::string> legend(strokes.size());
    double top = headerHeight;
    for (size_t p = 0; p < panels; ++p) {
        const Panel panel(area, top);
        if (segments.empty()) {
            panel.Frame(svg, "screen " + FormatRect(area) + ": nothing was injected");
            break;
        }
        const Segment& segment = segments[p];
        panel.Frame(svg, "gesture " + std::to_string(p + 1) + " of " +
                             std::to_string(segments.size()) + ", " + Seconds(segment.startMs) +
                             " to " + Seconds(segment.endMs) + ", on screen " + FormatRect(area));
        panel.TimeScale(svg, static_cast<int>(p + 1), segment.startMs, segment.endMs);
        for (size_t i : segment.strokes) {
            DrawStroke(svg, panel, strokes[i], i + 1, segment.startMs, segment.endMs);
            legend[i] = std::to_string(i + 1) + ": " + strokes[i].label + ", " +
                        Seconds(strokes[i].points.front().timeMs) + " to " +
                        Seconds(strokes[i].points.back().timeMs) + " (gesture " +
                        std::to_string(p + 1) + ")";
        }
        top += panel.Height();
    }

    double y = legendTop + legendLine;
    svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(y) +
           "\" font-size=\"11\">solid: on the surface; dashed: hovering in range; dot: touch-down; "
           "cross: lift; colour: time, as on the scale beside each gesture</text>\n";
    for (size_t i = 0; i < strokes.size(); ++i) {
        y += legendLine;
        svg += "  <text x=\"" + Num(marginLeft) + "\" y=\"" + Num(y) + "\" font-size=\"11\">" +
               XmlText(legend[i].empty()
                           ? std::to_string(i + 1) + ": " + strokes[i].label + " (no points)"
                           : legend[i]) +
               "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace tavik::host
