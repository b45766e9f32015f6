#include "host/CommandLine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
                     ForwarderSettings& settings, std::string& path, std::string& error,
                     bool mayBeNew) {
    const bool given = !choice.configPath.empty();
    path = given ? choice.configPath : DefaultSettingsPath(environment);
    settings = ForwarderSettings();
    if (!path.empty() && !LoadSettings(path, given && !mayBeNew, settings, error))
        return false;
    for (const auto& [name, value] : choice.overrides)
        if (!ApplySetting(name, value, settings, error)) {
            error = "--" + name + ": " + error;
            return false;
        }
    return true;
}

OptionTaken TakeSessionOption(ArgumentReader& args, SessionChoice& choice, std::string& error) {
    const OptionTaken setting = TakeSettingsOption(args, choice.settings, error);
    if (setting != OptionTaken::No)
        return setting;
    const auto taken = [](bool ok) { return ok ? OptionTaken::Yes : OptionTaken::Failed; };
    if (args.Is("--record"))
        return taken(args.FileValue(choice.recordPath, error));
    if (args.Is("--svg"))
        return taken(args.FileValue(choice.svgPath, error));
    if (args.Is("--replace-recording")) {
        choice.replaceRecording = true;
        return taken(args.Flag(error));
    }
    if (args.Is("--calibrate")) {
        choice.calibrate = true;
        return taken(args.Flag(error));
    }
    return OptionTaken::No;
}

namespace {

// What both programs refuse of a choice as a whole.
bool CheckSessionChoice(const SessionChoice& choice, std::string& error) {
    if (choice.replaceRecording && choice.recordPath.empty()) {
        error = "--replace-recording needs --record FILE";
        return false;
    }
    // Either replaces the other's value from the settings file; both given at once is a slip.
    const auto given = [&choice](const char* name) {
        for (const auto& setting : choice.settings.overrides)
            if (setting.first == name)
                return true;
        return false;
    };
    if (given("monitor") && given("rect")) {
        error = "--monitor and --rect both say which screen the sensor covers: give one";
        return false;
    }
    if (choice.calibrate && !choice.svgPath.empty()) {
        error = "--svg draws what was forwarded, and --calibrate forwards nothing";
        return false;
    }
    return true;
}

// Two outputs on one file would have the second written over the first (a picture renamed over
// the recording streamed there, or over the settings just saved): refused before anything runs.
bool CheckOutputsApart(const SessionPlan& plan, std::string& error) {
    std::vector<std::pair<const char*, std::string>> outputs;
    if (!plan.recordPath.empty())
        outputs.emplace_back("--record", plan.recordPath);
    if (!plan.svgPath.empty())
        outputs.emplace_back("--svg", plan.svgPath);
    if ((plan.save || plan.calibrate) && !plan.settingsPath.empty())
        outputs.emplace_back("the settings file", plan.settingsPath);
    const auto where = [](const std::string& path) {
        std::error_code ignored;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ignored);
        return ignored ? std::filesystem::absolute(path, ignored).lexically_normal() : resolved;
    };
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = i + 1; j < outputs.size(); ++j)
            if (where(outputs[i].second) == where(outputs[j].second)) {
                error = std::string(outputs[i].first) + " and " + outputs[j].first +
                        " are the same file (" + outputs[j].second +
                        "): one would be written over the other";
                return false;
            }
    return true;
}

} // namespace

std::string SessionUsage() {
    return "Screen, orientation, calibration (each also a key of the settings file, which\n"
           "they win over):\n"
           "  --monitor N                   the monitor the sensor covers, numbered as\n"
           "                                --list-monitors prints them (1: the primary one,\n"
           "                                the default)\n"
           "  --rect LEFT,TOP,WIDTH,HEIGHT  or the screen pixels it covers, within the desktop.\n"
           "                                Sensor position 0 is the first pixel, full scale\n"
           "                                (32768 raw) the last\n"
           "  --rotate 0|90|180|270         the sensor's picture turned clockwise on the screen\n"
           "  --flip x|y|none               then mirrored left-right (x) or top-bottom (y)\n"
           "  --swap-axes                   the sensor's x and y exchanged first\n"
           "  --smooth                      steady a trembling finger (the One Euro filter)\n"
           "  --release-after MS            how long a contact the sensor fell silent on is\n"
           "                                held before it is lifted (10 to 60000; default 100)\n"
           "  --config FILE                 the settings file to read (default: the per-user\n"
           "                                one, if it is there)\n"
           "  --save                        write these settings to that file, once they have\n"
           "                                been checked against the desktop\n"
           "  --calibrate                   touch five targets; the fitted map is saved to the\n"
           "                                settings file with the choice above\n"
           "Outputs (refused before the run unless absent or a regular file you may write):\n"
           "  --record FILE                 stream every report the reader reads, as a gesture\n"
           "                                file (./tavik demo --replay FILE plays it), for a\n"
           "                                bug report; kept whatever the outcome, and so\n"
           "                                never over an existing file unless\n"
           "  --replace-recording           says it may replace FILE\n"
           "  --svg FILE                    a picture of the injected trajectories (written\n"
           "                                only when the run succeeded)\n";
}

bool PlanSession(const SessionChoice& choice,
                 const std::function<const char*(const char*)>& environment, SessionPlan& plan,
                 std::string& error) {
    if (!CheckSessionChoice(choice, error))
        return false;
    if (!ResolveSettings(choice.settings, environment, plan.settings, plan.settingsPath, error,
                         choice.settings.save || choice.calibrate))
        return false;
    plan.save = choice.settings.save;
    plan.calibrate = choice.calibrate;
    plan.recordPath = choice.recordPath;
    plan.replaceRecording = choice.replaceRecording;
    plan.svgPath = choice.svgPath;
    return CheckOutputsApart(plan, error);
}

std::optional<ForwarderOptions> ParseForwarderOptions(const std::vector<std::string>& arguments,
                                                      std::string& error) {
    ForwarderOptions options;
    ArgumentReader args(arguments);
    while (args.Next()) {
        const OptionTaken taken = TakeSessionOption(args, options.session, error);
        if (taken == OptionTaken::Failed)
            return std::nullopt;
        if (taken == OptionTaken::Yes)
            continue;
        std::string value;
        if (args.Current() == "-h") {
            options.help = true;
        } else if (args.Is("--help") || args.Is("--list-monitors")) {
            if (!args.Flag(error))
                return std::nullopt;
            (args.Is("--help") ? options.help : options.listMonitors) = true;
        } else if (args.Is("--no-status")) {
            if (!args.Flag(error))
                return std::nullopt;
            options.status = false;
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
        } else if (args.Is("--wait")) {
            if (!args.Value(value, error))
                return std::nullopt;
            if (!ParseNumber(value, 0, 1e7, options.waitSeconds)) {
                error = "--wait: a number of seconds from 0 (one round of attempts), got '" +
                        value + "'";
                return std::nullopt;
            }
        } else {
            error = "unknown option '" + args.Current() + "' (see --help)";
            return std::nullopt;
        }
    }
    if (!CheckSessionChoice(options.session, error))
        return std::nullopt;
    if (options.simulator && !options.session.recordPath.empty()) {
        error = "--record records the reports the sensor sends, and the simulated reader sends "
                "none";
        return std::nullopt;
    }
    if (options.simulator && options.session.calibrate) {
        error = "--calibrate needs the sensor's touches, and the simulated reader's never move";
        return std::nullopt;
    }
    return options;
}

std::string ForwarderUsage() {
    return "usage: tavik_forward [options]\n"
           "Forwards the touch sensor's contacts to the system's touch injection until Ctrl+C.\n"
           "\n" +
           SessionUsage() +
           "Running:\n"
           "  --list-monitors               print the monitors, numbered, with their pixels,\n"
           "                                and stop\n"
           "  --wait SECONDS                how long to wait for the sensor, at the start and\n"
           "                                after it was unplugged (default: for ever, with a\n"
           "                                line every 10 s)\n"
           "  --simulator[=PERIOD_MS]       read the library's simulated reader instead of the\n"
           "                                sensor: three fixed contacts every PERIOD_MS\n"
           "                                (default 10; at the release delay or more the\n"
           "                                contacts are lifted between batches)\n"
           "  --seconds N                   stop after N seconds instead of waiting for Ctrl+C\n"
           "  --no-status                   no status line (otherwise once a second when the\n"
           "                                output is a terminal)\n"
           "  --help                        this text\n"
           "\n"
           "Ends with: forwarded: R reports, B batches, F frames, X refused\n"
           "Exit status: 0 when every frame handed over was accepted (after retries or not)\n"
           "and nothing was lost, refused or skipped; 1 when the sensor or touch injection is\n"
           "unavailable, the sensor failed or did not come back in time, frames were dropped\n"
           "or refused, contacts skipped, touch data lost on the way in, an output could not\n"
           "be written or the calibration did not succeed (a line says what and how many);\n"
           "2 for a usage error, a settings file that breaks a rule, a monitor that is not\n"
           "there or a rectangle outside the desktop.\n";
}

} // namespace tavik::host
