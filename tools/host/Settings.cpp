// The settings file: one table of keys, from which the reader, the writer and the command line
// all work.
#include "host/Settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <vector>

#include "host/ContactTracker.h"
#include "host/OutputFile.h"
#include "host/Text.h"

namespace tavik::host {

namespace {

constexpr const char* settingsFolder = "tavik";
constexpr const char* settingsFileName = "tavik_forward.ini";
constexpr int maxMonitorNumber = 64;
constexpr double minReleaseAfterMs = 10.0; // one tick of the forwarder
constexpr double maxReleaseAfterMs = 60000.0;
constexpr double maxCutoffHz = 1000.0;
constexpr double maxBeta = 10000.0;
// A calibration's coefficients: a map that stretches the sensor tenfold is no calibration.
constexpr double maxCoefficient = 10.0;
constexpr double maxResidualPx = 100000.0;

constexpr std::initializer_list<const char*> yesWords = {"yes", "true", "on", "1"};
constexpr std::initializer_list<const char*> noWords = {"no", "false", "off", "0"};

// Values in the file read the same whatever the program's locale.
bool ReadNumber(const std::string& text, double low, double high, double& value) {
    const char* end = text.data() + text.size();
    double parsed = 0;
    const std::from_chars_result result = std::from_chars(text.data(), end, parsed);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed) ||
        parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

std::string WriteNumber(double value) {
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string RangeText(double low, double high) {
    return WriteNumber(low) + " to " + WriteNumber(high);
}

bool ReadNumberSetting(const std::string& value, double low, double high, double& into,
                       std::string& error) {
    if (ReadNumber(value, low, high, into))
        return true;
    error = "a number from " + RangeText(low, high) + ", got '" + value + "'";
    return false;
}

bool ReadYesNo(const std::string& value, bool& into, std::string& error) {
    for (bool meaning : {true, false})
        for (const char* word : meaning ? yesWords : noWords)
            if (value == word) {
                into = meaning;
                return true;
            }
    error = "yes or no, got '" + value + "'";
    return false;
}

std::string YesNo(bool value) {
    return value ? "yes" : "no";
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "a, b, c": a row of the calibration's map.
bool ReadRow(const std::string& value, AffineRow& row, std::string& error) {
    double numbers[3];
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t comma = value.find(',', from);
        const bool last = i == 2;
        if ((comma == std::string::npos) != last ||
            !ReadNumber(Trim(value.substr(from, last ? std::string::npos : comma - from)),
                        -maxCoefficient, maxCoefficient, numbers[i])) {
            error = "three numbers A, B, C from " + RangeText(-maxCoefficient, maxCoefficient) +
                    " (the monitor fraction A * sensor x + B * sensor y + C), got '" + value + "'";
            return false;
        }
        from = comma + 1;
    }
    row = AffineRow{numbers[0], numbers[1], numbers[2]};
    return true;
}

std::string WriteRow(const AffineRow& row) {
    return WriteNumber(row.a) + ", " + WriteNumber(row.b) + ", " + WriteNumber(row.c);
}

SavedCalibration& Calibration(ForwarderSettings& s) {
    if (!s.calibration)
        s.calibration = SavedCalibration{};
    return *s.calibration;
}

struct Key {
    const char* section;
    const char* name;
    SettingOption option;
    const char* comment;
    bool (*read)(const std::string& value, ForwarderSettings& s, std::string& error);
    // Nothing when the setting is not set.
    std::optional<std::string> (*write)(const ForwarderSettings& s);
};

const Key keys[] = {
    {"screen", "monitor", SettingOption::Value,
     "the monitor the sensor covers, numbered as tavik_forward --list-monitors prints them\n"
     "(1 is the primary one); without monitor or rect, the primary monitor",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         double n = 0;
         if (!ReadNumber(v, 1, maxMonitorNumber, n) || n != std::floor(n)) {
             e = "a monitor number from 1 to " + std::to_string(maxMonitorNumber) + ", got '" + v +
                 "'";
             return false;
         }
         s.monitor = static_cast<int>(n);
         s.rect.reset();
         return true;
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         if (!s.monitor)
             return std::nullopt;
         return std::to_string(*s.monitor);
     }},
    {"screen", "rect", SettingOption::Value,
     "or the screen pixels it covers: LEFT,TOP,WIDTH,HEIGHT within the desktop",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         const std::optional<TargetRect> rect = ParseRect(v, e);
         if (!rect)
             return false;
         s.rect = rect;
         s.monitor.reset();
         return true;
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         if (!s.rect)
             return std::nullopt;
         return std::to_string(s.rect->left) + "," + std::to_string(s.rect->top) + "," +
                std::to_string(s.rect->width) + "," + std::to_string(s.rect->height);
     }},
    {"screen", "rotate", SettingOption::Value,
     "the sensor's picture turned clockwise on the screen: 0, 90, 180 or 270",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         const std::optional<int> rotation = ParseRotation(v, e);
         if (rotation)
             s.orientation.rotation = *rotation;
         return rotation.has_value();
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return std::to_string(s.orientation.rotation);
     }},
    {"screen", "flip", SettingOption::Value,
     "then mirrored in the screen's axes: none, x (left and right) or y (top and bottom)",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         const std::optional<Flip> flip = ParseFlip(v, e);
         if (flip)
             s.orientation.flip = *flip;
         return flip.has_value();
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return FlipName(s.orientation.flip);
     }},
    {"screen", "swap-axes", SettingOption::Flag,
     "the sensor's x and y exchanged before that: yes or no",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadYesNo(v, s.orientation.swapAxes, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return YesNo(s.orientation.swapAxes);
     }},
    {"calibration", "x", SettingOption::None,
     "written by tavik_forward --calibrate: where a sensor position lands, in fractions of\n"
     "the monitor (0 its left or top edge, 1 its right or bottom one): x = A, B, C is\n"
     "A * sensor x + B * sensor y + C; without x and y, the plain mapping",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadRow(v, Calibration(s).map.x, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         if (!s.calibration)
             return std::nullopt;
         return WriteRow(s.calibration->map.x);
     }},
    {"calibration", "y", SettingOption::None, "and the same for y",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadRow(v, Calibration(s).map.y, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         if (!s.calibration)
             return std::nullopt;
         return WriteRow(s.calibration->map.y);
     }},
    {"calibration", "residual-px", SettingOption::None,
     "how far the calibration's touches lay from their targets, in pixels",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadNumberSetting(v, 0, maxResidualPx, Calibration(s).residualPx, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         if (!s.calibration)
             return std::nullopt;
         return WriteNumber(s.calibration->residualPx);
     }},
    {"smoothing", "smooth", SettingOption::Flag,
     "steady a trembling finger (the One Euro filter): yes or no",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadYesNo(v, s.smoothing.enabled, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return YesNo(s.smoothing.enabled);
     }},
    {"smoothing", "min-cutoff-hz", SettingOption::None,
     "the filter's cut-off for a still finger: lower is steadier and slower to follow",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadNumberSetting(v, 0.01, maxCutoffHz, s.smoothing.minCutoffHz, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return WriteNumber(s.smoothing.minCutoffHz);
     }},
    {"smoothing", "beta", SettingOption::None,
     "how fast the cut-off rises with speed (hertz per sensor width a second): higher\n"
     "follows fast moves more closely",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadNumberSetting(v, 0, maxBeta, s.smoothing.beta, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return WriteNumber(s.smoothing.beta);
     }},
    {"contacts", "release-after", SettingOption::Value,
     "how long a contact the sensor has fallen silent on is held before it is lifted, in ms",
     [](const std::string& v, ForwarderSettings& s, std::string& e) {
         return ReadNumberSetting(v, minReleaseAfterMs, maxReleaseAfterMs, s.releaseAfterMs, e);
     },
     [](const ForwarderSettings& s) -> std::optional<std::string> {
         return WriteNumber(s.releaseAfterMs);
     }},
};

const Key* FindKey(const std::string& name) {
    const auto found = std::find_if(std::begin(keys), std::end(keys),
                                    [&](const Key& k) { return name == k.name; });
    return found == std::end(keys) ? nullptr : found;
}

// The sections, in the table's order.
std::vector<std::string> Sections() {
    std::vector<std::string> sections;
    for (const Key& k : keys)
        if (std::find(sections.begin(), sections.end(), k.section) == sections.end())
            sections.push_back(k.section);
    return sections;
}

std::string Quoted(const std::string& text) {
    return "'" + Printable(text) + "'";
}

std::string SectionList() {
    std::string list;
    for (const std::string& section : Sections())
        list += (list.empty() ? "[" : ", [") + section + "]";
    return list;
}

} // namespace

std::string SettingsPathFor(SettingsPlatform platform,
                            const std::function<const char*(const char*)>& environment) {
    const auto variable = [&](const char* name) {
        const char* value = environment(name);
        return std::string(value == nullptr ? "" : value);
    };
    if (platform == SettingsPlatform::Windows) {
        std::string base = variable("LOCALAPPDATA");
        if (base.empty() && !variable("USERPROFILE").empty())
            base = variable("USERPROFILE") + "\\AppData\\Local";
        if (base.empty())
            return "";
        return base + "\\" + settingsFolder + "\\" + settingsFileName;
    }
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    std::string base = variable("XDG_CONFIG_HOME");
    if (base.empty() || base.front() != '/') {
        if (variable("HOME").empty())
            return "";
        base = variable("HOME") + "/.config";
    }
    return base + "/" + settingsFolder + "/" + settingsFileName;
}

ForwarderSettings::ForwarderSettings() : releaseAfterMs(TrackerSettings{}.silenceMs) {}

bool operator==(const ForwarderSettings& a, const ForwarderSettings& b) {
    const auto sameRect = [](const std::optional<TargetRect>& r,
                             const std::optional<TargetRect>& s) {
        return r.has_value() == s.has_value() &&
               (!r || (r->left == s->left && r->top == s->top && r->width == s->width &&
                       r->height == s->height));
    };
    const auto sameCalibration = [](const std::optional<SavedCalibration>& c,
                                    const std::optional<SavedCalibration>& d) {
        return c.has_value() == d.has_value() &&
               (!c || (c->map == d->map && c->residualPx == d->residualPx));
    };
    return a.monitor == b.monitor && sameRect(a.rect, b.rect) && a.orientation == b.orientation &&
           sameCalibration(a.calibration, b.calibration) && a.smoothing == b.smoothing &&
           a.releaseAfterMs == b.releaseAfterMs;
}

std::optional<ForwarderSettings> ParseSettings(const std::string& text, int& errorLine,
                                               std::string& error) {
    ForwarderSettings settings;
    errorLine = 0;
    if (text.size() > maxSettingsFileBytes) {
        error = "longer than " + std::to_string(maxSettingsFileBytes / 1024) +
                " KiB: not a settings file";
        return std::nullopt;
    }
    const size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string section;
    std::map<std::string, int> seenOn; // key -> its line
    int lineNumber = 0;
    const auto fail = [&](const std::string& why) {
        errorLine = lineNumber;
        error = why;
        return std::nullopt;
    };
    for (size_t from = bom; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string notText = NotTextReason(line);
        if (!notText.empty())
            return fail("not a text file: " + notText);
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']')
                return fail("a section line is [NAME], got " + Quoted(line));
            section = Trim(line.substr(1, line.size() - 2));
            const std::vector<std::string> sections = Sections();
            if (std::find(sections.begin(), sections.end(), section) == sections.end())
                return fail("unknown section [" + Printable(section) + "]; the sections are " +
                            SectionList());
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return fail("expected KEY = VALUE, got " + Quoted(line));
        const std::string name = Trim(line.substr(0, equals));
        std::string value = line.substr(equals + 1);
        for (const char* comment : {" #", "\t#"}) {
            const size_t at = value.find(comment);
            if (at != std::string::npos)
                value.erase(at);
        }
        value = Trim(value);
        const Key* key = FindKey(name);
        if (key == nullptr)
            return fail("unknown key " + Quoted(name) +
                        (section.empty() ? "" : " in [" + section + "]"));
        if (section != key->section)
            return fail(Quoted(name) + " belongs in [" + key->section + "]" +
                        (section.empty() ? ", and comes before any section"
                                         : ", not in [" + section + "]"));
        if (seenOn.count(name) > 0)
            return fail(Quoted(name) + " is set twice (first on line " +
                        std::to_string(seenOn[name]) + ")");
        const std::string other = name == "monitor" ? "rect" : name == "rect" ? "monitor" : "";
        if (!other.empty() && seenOn.count(other) > 0)
            return fail("monitor and rect exclude each other (" + other + " is on line " +
                        std::to_string(seenOn[other]) + "): keep one");
        std::string why;
        if (!key->read(value, settings, why))
            return fail(name + ": " + why);
        seenOn[name] = lineNumber;
    }
    if (settings.calibration && (seenOn.count("x") == 0 || seenOn.count("y") == 0)) {
        int first = 0;
        for (const Key& k : keys)
            if (std::string(k.section) == "calibration" && seenOn.count(k.name) > 0 &&
                (first == 0 || seenOn[k.name] < first))
                first = seenOn[k.name];
        lineNumber = first;
        return fail("a calibration needs both x and y");
    }
    return settings;
}

bool LoadSettings(const std::string& path, bool mustExist, ForwarderSettings& settings,
                  std::string& error) {
    settings = ForwarderSettings();
    const std::string shown = Printable(path);
    std::error_code status;
    const std::filesystem::file_status kind = std::filesystem::status(path, status);
    if (!mustExist && kind.type() == std::filesystem::file_type::not_found)
        return true;
    if (status) {
        error = shown + ": cannot open: " + status.message();
        return false;
    }
    if (!std::filesystem::is_regular_file(kind)) {
        error = shown + ": not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::string text;
    char chunk[4096];
    while (text.size() <= maxSettingsFileBytes && file.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<size_t>(file.gcount()));
    if (!file.eof()) {
        error = shown + (text.size() > maxSettingsFileBytes
                             ? ": longer than " + std::to_string(maxSettingsFileBytes / 1024) +
                                   " KiB: not a settings file"
                             : ": cannot read: " + SystemReason());
        return false;
    }
    int line = 0;
    std::string why;
    const std::optional<ForwarderSettings> parsed = ParseSettings(text, line, why);
    if (!parsed) {
        error = shown + (line > 0 ? ":" + std::to_string(line) : "") + ": " + why;
        return false;
    }
    settings = *parsed;
    return true;
}

std::string FormatSettings(const ForwarderSettings& settings) {
    std::string text = "# The settings of tavik_forward, written by tavik_forward --save. Options "
                       "given on the\n# command line win over them. '#' starts a comment.\n";
    std::string section;
    for (const Key& k : keys) {
        if (section != k.section) {
            section = k.section;
            text += "\n[" + section + "]\n";
        }
        std::string comment = k.comment;
        for (size_t at = 0; at < comment.size();) {
            const size_t end = std::min(comment.find('\n', at), comment.size());
            text += "# " + comment.substr(at, end - at) + "\n";
            at = end + 1;
        }
        const std::optional<std::string> value = k.write(settings);
        text += value ? std::string(k.name) + " = " + *value + "\n"
                      : "# " + std::string(k.name) + " = (not set)\n";
    }
    return text;
}

bool SaveSettings(const std::string& path, const ForwarderSettings& settings, std::string& error) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code made;
    if (!folder.empty())
        std::filesystem::create_directories(folder, made);
    if (made) {
        error = "cannot write " + path + ": cannot make its folder: " + made.message();
        return false;
    }
    OutputFile file;
    return file.Open(path, error) && file.Commit(FormatSettings(settings), error);
}

std::string DefaultSettingsPath(const std::function<const char*(const char*)>& environment) {
#if defined(_WIN32)
    return SettingsPathFor(SettingsPlatform::Windows, environment);
#else
    return SettingsPathFor(SettingsPlatform::Posix, environment);
#endif
}

bool ApplySetting(const std::string& name, const std::string& value, ForwarderSettings& settings,
                  std::string& error) {
    const Key* key = FindKey(name);
    if (key == nullptr) {
        error = "no setting is called " + Quoted(name);
        return false;
    }
    return key->read(value, settings, error);
}

SettingOption OptionOfSetting(const std::string& name) {
    const Key* key = FindKey(name);
    return key == nullptr ? SettingOption::None : key->option;
}

} // namespace tavik::host
