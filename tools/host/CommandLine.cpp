#include "host/CommandLine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavik::host {

ArgumentReader::ArgumentReader(std::vector<std::string> list) : arguments(std::move(list)) {}

bool ArgumentReader::Next() {
    if (next >= arguments.size())
        return false;
    current = arguments[next++];
    return true;
}

bool ArgumentReader::Is(const char* name) const {
    const size_t length = std::strlen(name);
    return current.compare(0, length, name) == 0 &&
           (current.size() == length || current[length] == '=');
}

bool ArgumentReader::HasInlineValue() const {
    return current.find('=') != std::string::npos;
}

bool ArgumentReader::FirstTime(std::string& error) {
    if (seen.insert(Name()).second)
        return true;
    error = Name() + " is given more than once";
    return false;
}

bool ArgumentReader::Flag(std::string& error) {
    if (HasInlineValue()) {
        error = Name() + " takes no value, got '" + current + "'";
        return false;
    }
    return FirstTime(error);
}

bool ArgumentReader::Value(std::string& value, std::string& error) {
    if (!FirstTime(error))
        return false;
    const size_t equals = current.find('=');
    if (equals != std::string::npos) {
        value = current.substr(equals + 1);
        return true;
    }
    if (next >= arguments.size()) {
        error = current + " needs a value";
        return false;
    }
    value = arguments[next++];
    return true;
}

bool ArgumentReader::FileValue(std::string& value, std::string& error) {
    if (!Value(value, error))
        return false;
    if (!value.empty())
        return true;
    error = Name() + " needs a file name";
    return false;
}

bool ParseNumber(const std::string& text, double low, double high, double& value) {
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

std::optional<ForwarderOptions> ParseForwarderOptions(const std::vector<std::string>& arguments,
                                                      std::string& error) {
    ForwarderOptions options;
    ArgumentReader args(arguments);
    while (args.Next()) {
        std::string value;
        if (args.Current() == "-h") {
            options.help = true;
        } else if (args.Is("--help")) {
            if (!args.Flag(error))
                return std::nullopt;
            options.help = true;
        } else if (args.Is("--rect")) {
            if (!args.Value(value, error))
                return std::nullopt;
            const std::optional<TargetRect> rect = ParseRect(value, error);
            if (!rect) {
                error = "--rect: " + error;
                return std::nullopt;
            }
            options.target = *rect;
        } else if (args.Is("--simulator")) {
            if (!args.FirstTime(error))
                return std::nullopt;
            options.simulator = true;
            // The period is optional, so it only ever comes after '='.
            if (args.HasInlineValue()) {
                double period = 0;
                value = args.Current().substr(args.Current().find('=') + 1);
                if (!ParseNumber(value, 0, 1000, period) || period != std::floor(period)) {
                    error = "--simulator=PERIOD_MS: a whole number of milliseconds from 0 to 1000";
                    return std::nullopt;
                }
                options.simulatorPeriodMs = static_cast<int>(period);
            }
        } else if (args.Is("--seconds")) {
            if (!args.Value(value, error))
                return std::nullopt;
            if (!ParseNumber(value, 0.001, 1e7, options.seconds)) {
                error = "--seconds: a number of seconds above 0, got '" + value + "'";
                return std::nullopt;
            }
        } else if (args.Is("--record")) {
            if (!args.FileValue(options.recordPath, error))
                return std::nullopt;
        } else if (args.Is("--no-status")) {
            if (!args.Flag(error))
                return std::nullopt;
            options.status = false;
        } else {
            error = "unknown option '" + args.Current() + "' (see --help)";
            return std::nullopt;
        }
    }
    return options;
}

std::string ForwarderUsage() {
    return "usage: tavik_forward [options]\n"
           "Forwards the touch sensor's contacts to the system's touch injection until Ctrl+C.\n"
           "\n"
           "  --rect LEFT,TOP,WIDTH,HEIGHT  the screen pixels the sensor's surface maps onto\n"
           "                                (default: the primary screen); it must lie within\n"
           "                                the desktop. Sensor position 0 is the first pixel,\n"
           "                                full scale (32768 raw) the last\n"
           "  --simulator[=PERIOD_MS]       read the library's simulated reader instead of the\n"
           "                                sensor: three fixed contacts every PERIOD_MS\n"
           "                                (default 10; at 100 or more the silence release\n"
           "                                lifts them between batches)\n"
           "  --seconds N                   stop after N seconds instead of waiting for Ctrl+C\n"
           "  --record FILE                 write every report read, with its delay, as a\n"
           "                                gesture file (./tavik demo --replay FILE plays it)\n"
           "  --no-status                   no status line (otherwise once a second when the\n"
           "                                output is a terminal)\n"
           "  --help                        this text\n"
           "\n"
           "Ends with: forwarded: R reports, B batches, F frames, X refused\n"
           "Exit status: 0 after a clean stop with nothing refused or skipped, 1 when the\n"
           "sensor or touch injection is unavailable, the sensor failed, a frame or contact\n"
           "was refused or skipped, or the recording could not be written (a line says what\n"
           "and how many), 2 for a usage error or a rectangle outside the desktop.\n";
}

OptionTaken TakeSettingsOption(ArgumentReader& args, SettingsChoice& choice, std::string& error) {
    if (args.Current().compare(0, 2, "--") != 0)
        return OptionTaken::No;
    if (args.Is("--config"))
        return args.FileValue(choice.configPath, error) ? OptionTaken::Yes : OptionTaken::Failed;
    if (args.Is("--save")) {
        choice.save = true;
        return args.Flag(error) ? OptionTaken::Yes : OptionTaken::Failed;
    }
    const std::string name = args.Name().substr(2);
    const SettingOption kind = OptionOfSetting(name);
    std::string value = "yes";
    if (kind == SettingOption::None)
        return OptionTaken::No;
    if (!(kind == SettingOption::Flag ? args.Flag(error) : args.Value(value, error)))
        return OptionTaken::Failed;
    // Tried on settings of its own: a bad value is known before the file is even read.
    ForwarderSettings trial;
    if (!ApplySetting(name, value, trial, error)) {
        error = "--" + name + ": " + error;
        return OptionTaken::Failed;
    }
    choice.overrides.emplace_back(name, value);
    return OptionTaken::Yes;
}

bool ResolveSettings(const SettingsChoice& choice,
                     const std::function<const char*(const char*)>& environment,
                     ForwarderSettings& settings, std::string& path, std::string& error) {
    const bool given = !choice.configPath.empty();
    path = given ? choice.configPath : DefaultSettingsPath(environment);
    settings = ForwarderSettings();
    if (!path.empty() && !LoadSettings(path, given, settings, error))
        return false;
    for (const auto& [name, value] : choice.overrides)
        if (!ApplySetting(name, value, settings, error)) {
            error = "--" + name + ": " + error;
            return false;
        }
    return true;
}

} // namespace tavik::host
