// The forwarder's settings file: the monitor, the orientation, the calibration, the smoothing and
// the release delay, kept per user so that they are chosen once.
//
// The form is a small INI file that we read ourselves: "[section]" lines, "key = value" lines,
// '#' or ';' comments (a '#' after a value, with a space before it, too), UTF-8 text. Every key
// is a setting of the table in Settings.cpp, named as the command-line option that sets it
// (monitor, rotate, flip, ...); FormatSettings writes every one, with a comment on what it means.
// A file that breaks a rule is refused whole with one message naming the file, the line and the
// reason: an unknown section or key, a key given twice, a value out of its range, monitor and
// rect both set, half a calibration, a line that is no key, text that is not UTF-8.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/Calibration.h"
#include "host/Orientation.h"
#include "host/ScreenMapping.h"
#include "host/Smoothing.h"

namespace tavik::host {

// A calibration as kept: the map, and the residual it was made with (for the person's sake).
struct SavedCalibration {
    AffineMap map;
    double residualPx = 0.0;
};

struct ForwarderSettings {
    // Which part of the desktop the sensor covers: a monitor by number, as --list-monitors
    // prints them (1 is the primary one), or a rectangle; neither: the primary monitor.
    std::optional<int> monitor;
    std::optional<TargetRect> rect;
    Orientation orientation;
    std::optional<SavedCalibration> calibration;
    SmoothingSettings smoothing;
    // How long a contact the sensor has fallen silent on is held before it is lifted.
    double releaseAfterMs;

    ForwarderSettings();
};

bool operator==(const ForwarderSettings& a, const ForwarderSettings& b);

// Files larger than this are no settings file of ours.
inline constexpr size_t maxSettingsFileBytes = 64 * 1024;

// The settings `text` gives, from the defaults on. On failure returns nothing, with the line
// (1-based; 0 for the text as a whole) and the reason.
std::optional<ForwarderSettings> ParseSettings(const std::string& text, int& errorLine,
                                               std::string& error);

// Reads the file at `path` into `settings`. A missing file leaves the defaults when `mustExist`
// is false (the per-user file before the first --save). False, with "PATH:LINE: reason" (or
// "PATH: reason") in `error`, when the file cannot be read or breaks a rule.
bool LoadSettings(const std::string& path, bool mustExist, ForwarderSettings& settings,
                  std::string& error);

// The file's text: every setting, with comments; ParseSettings reads it back to the same.
std::string FormatSettings(const ForwarderSettings& settings);

// Writes the file as OutputFile does (beside it, then renamed), making its folder first if need
// be. False with the reason in `error`.
bool SaveSettings(const std::string& path, const ForwarderSettings& settings, std::string& error);

// Where a user's settings live: on Windows %LOCALAPPDATA%\tavik\tavik_forward.ini (a calibration
// belongs to the machine's screen, so the local, not the roaming, application data);
// elsewhere $XDG_CONFIG_HOME/tavik/tavik_forward.ini, by default under ~/.config. `environment`
// reads a variable (std::getenv); empty when the variables give no place.
std::string DefaultSettingsPath(const std::function<const char*(const char*)>& environment);
// The same for either kind of system, whichever this one is.
enum class SettingsPlatform { Windows, Posix };
std::string SettingsPathFor(SettingsPlatform platform,
                            const std::function<const char*(const char*)>& environment);

// Sets the setting `name` (a key of the file) from `value` as the file would. False, with the
// reason in `error`, for an unknown name or a bad value. Setting monitor clears rect and the
// other way round: the newer choice wins.
bool ApplySetting(const std::string& name, const std::string& value, ForwarderSettings& settings,
                  std::string& error);

// How the command line sets a key, if at all: --NAME VALUE, or --NAME alone for "yes".
enum class SettingOption { None, Value, Flag };
// The key's option kind; None for a name that is no key.
SettingOption OptionOfSetting(const std::string& name);

} // namespace tavik::host
