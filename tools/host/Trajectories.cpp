#include "host/Trajectories.h"

#include <algorithm>
#include <cstdio>
#include <map>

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

const char* const palette[] = {"#0072b2", "#d55e00", "#009e73", "#cc79a7",
                               "#e69f00", "#56b4e9", "#8c564b", "#595959"};

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

void Polyline(std::string& svg, const std::vector<ScreenPoint>& run, const char* colour,
              bool touching, double unit) {
    if (run.size() < 2)
        return;
    svg += "  <polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"" +
           Num(touching ? 3.0 * unit : 1.2 * unit) + "\" stroke-linecap=\"round\"" +
           " stroke-linejoin=\"round\"" +
           (touching ? std::string()
                     : " stroke-dasharray=\"" + Num(4 * unit) + " " + Num(3 * unit) + "\"") +
           " points=\"";
    for (const ScreenPoint& p : run)
        svg += std::to_string(p.x) + "," + std::to_string(p.y) + " ";
    svg.back() = '"';
    svg += "/>\n";
}

} // namespace

std::string RenderSvg(const std::vector<Stroke>& strokes, const TargetRect& area,
                      const std::string& title) {
    // Sizes in the picture scale with the area, so that a marker looks the same on any screen.
    const double unit = std::max(area.width, area.height) / 640.0;
    const double legendLine = 9.0 * unit;
    const double legendHeight = legendLine * (static_cast<double>(strokes.size()) + 2.5);
    const double totalHeight = area.height + legendHeight;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"" +
           Num(960.0 * totalHeight / area.width) + "\" viewBox=\"" + std::to_string(area.left) +
           " " + std::to_string(area.top) + " " + std::to_string(area.width) + " " +
           Num(totalHeight) + "\" font-family=\"sans-serif\">\n";
    svg += "  <title>" + Escape(title) + "</title>\n";
    svg += "  <rect x=\"" + std::to_string(area.left) + "\" y=\"" + std::to_string(area.top) +
           "\" width=\"" + std::to_string(area.width) + "\" height=\"" + Num(totalHeight) +
           "\" fill=\"#ffffff\"/>\n";
    svg += "  <rect x=\"" + std::to_string(area.left) + "\" y=\"" + std::to_string(area.top) +
           "\" width=\"" + std::to_string(area.width) + "\" height=\"" +
           std::to_string(area.height) + "\" fill=\"#f4f4f4\" stroke=\"#bbbbbb\" stroke-width=\"" +
           Num(unit) + "\"/>\n";

    for (size_t i = 0; i < strokes.size(); ++i) {
        const Stroke& stroke = strokes[i];
        const char* colour = palette[i % (sizeof palette / sizeof palette[0])];
        svg += "  <g id=\"stroke" + std::to_string(i + 1) + "\">\n";
        // Runs of points on the surface and in hover, each run starting where the last ended.
        std::vector<ScreenPoint> run;
        bool runTouching = false;
        for (const TrajectoryPoint& p : stroke.points) {
            if (!run.empty() && p.touching != runTouching) {
                const ScreenPoint last = run.back();
                Polyline(svg, run, colour, runTouching, unit);
                run.assign(1, last);
            }
            runTouching = p.touching;
            run.push_back(p.at);
        }
        Polyline(svg, run, colour, runTouching, unit);
        for (const ScreenPoint& d : stroke.downs)
            svg += "    <circle class=\"down\" cx=\"" + std::to_string(d.x) + "\" cy=\"" +
                   std::to_string(d.y) + "\" r=\"" + Num(4.5 * unit) + "\" fill=\"" + colour +
                   "\"/>\n";
        for (const ScreenPoint& u : stroke.ups) {
            const double r = 4.0 * unit;
            svg += "    <path class=\"up\" d=\"M" + Num(u.x - r) + " " + Num(u.y - r) + " L" +
                   Num(u.x + r) + " " + Num(u.y + r) + " M" + Num(u.x - r) + " " + Num(u.y + r) +
                   " L" + Num(u.x + r) + " " + Num(u.y - r) + "\" stroke=\"" + colour +
                   "\" stroke-width=\"" + Num(1.5 * unit) + "\"/>\n";
        }
        svg += "  </g>\n";
    }

    const double left = area.left + 6.0 * unit;
    double y = area.top + area.height + legendLine * 1.3;
    svg += "  <text x=\"" + Num(left) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(6.5 * unit) +
           "\">" + Escape(title) + " (dot: touch-down, cross: lift, dashed: hover)</text>\n";
    for (size_t i = 0; i < strokes.size(); ++i) {
        y += legendLine;
        const char* colour = palette[i % (sizeof palette / sizeof palette[0])];
        svg += "  <rect x=\"" + Num(left) + "\" y=\"" + Num(y - 5.0 * unit) + "\" width=\"" +
               Num(10.0 * unit) + "\" height=\"" + Num(5.0 * unit) + "\" fill=\"" + colour +
               "\"/>\n";
        svg += "  <text x=\"" + Num(left + 14.0 * unit) + "\" y=\"" + Num(y) + "\" font-size=\"" +
               Num(6.0 * unit) + "\">" + Escape(strokes[i].label) + "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace tavik::host
