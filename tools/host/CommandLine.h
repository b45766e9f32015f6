// Command-line options of the forwarder, and the small reader both host programs parse with.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/ScreenMapping.h"
#include "host/SensorWait.h"
#include "host/SessionPlan.h"
#include "host/Settings.h"

namespace tavik::host {

// Walks "--name value" and "--name=value" arguments.
class ArgumentReader {
public:
    explicit ArgumentReader(std::vector<std::string> arguments);

    bool Next();                     // moves to the next argument; false at the end
    bool Is(const char* name) const; // the current argument is --name or --name=...
    bool HasInlineValue() const;     // --name=value
    // The option's value: after '=' or the following argument. False (with `error` set) if none,
    // or if the option was given before: a second value would silently win over the first.
    bool Value(std::string& value, std::string& error);
    // A value that names a file: as Value, and false for an empty one.
    bool FileValue(std::string& value, std::string& error);
    // For an option that takes no value: false (with `error` set) for --name=value or a repeat.
    bool Flag(std::string& error);
    // For an option whose value is optional and only ever follows '=': false on a repeat.
    bool FirstTime(std::string& error);
    const std::string& Current() const { return current; }
    std::string Name() const { return current.substr(0, current.find('=')); }

private:
    std::vector<std::string> arguments;
    size_t next = 0;
    std::string current;
    std::set<std::string> seen;
};

bool ParseNumber(const std::string& text, double low, double high, double& value);

// The options that set what the settings file keeps, each named as its key (--monitor N,
// --rect, --rotate, --flip, --swap-axes, --smooth, --release-after MS), and the two that say
// where the file is and whether to keep the choice (--config FILE, --save). On the command line
// they win over the file.
struct SettingsChoice {
    std::string configPath; // empty: the per-user file
    bool save = false;
    std::vector<std::pair<std::string, std::string>> overrides; // key and value, as given
};

enum class OptionTaken { No, Yes, Failed };

// Takes the current argument of `args` when it is one of those options: Yes, or Failed with the
// reason in `error` (a bad value is refused here, before anything runs); No for any other.
OptionTaken TakeSettingsOption(ArgumentReader& args, SettingsChoice& choice, std::string& error);

// What to run with: the file (--config's, which must exist unless `mayBeNew`, as for a file
// about to be written; or the per-user one, which need not yet), then the options over it.
// `path` is the file's (empty when the environment gives no per-user place). False with the
// reason in `error`, one line naming the file and the line.
bool ResolveSettings(const SettingsChoice& choice,
                     const std::function<const char*(const char*)>& environment,
                     ForwarderSettings& settings, std::string& path, std::string& error,
                     bool mayBeNew = false);

// The options of a session that both host programs take, each written once: the settings'
// above, and --record FILE, --replace-recording, --svg FILE, --calibrate.
struct SessionChoice {
    SettingsChoice settings;
    std::string recordPath;
    bool replaceRecording = false;
    std::string svgPath;
    bool calibrate = false;
};

// Takes the current argument when it is one of them, as TakeSettingsOption does.
OptionTaken TakeSessionOption(ArgumentReader& args, SessionChoice& choice, std::string& error);
// Their lines of a usage text.
std::string SessionUsage();

// The plan of a session from the options: the settings resolved as ResolveSettings does, the
// outputs, the calibration. False with the reason in `error`.
bool PlanSession(const SessionChoice& choice,
                 const std::function<const char*(const char*)>& environment, SessionPlan& plan,
                 std::string& error);

struct ForwarderOptions {
    SessionChoice session;
    bool simulator = false;
    int simulatorPeriodMs = 10;
    double seconds = 0.0;            // 0: until Ctrl+C
    double waitSeconds = waitForever; // for the sensor, at the start and after an unplug
    bool status = true;              // once a second, when the output is a terminal
    bool listMonitors = false;
    bool help = false;
};

// On failure returns nothing and says why in `error`.
std::optional<ForwarderOptions> ParseForwarderOptions(const std::vector<std::string>& arguments,
                                                      std::string& error);
std::string ForwarderUsage();

} // namespace tavik::host
