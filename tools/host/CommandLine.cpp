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

bool ArgumentReader::Value(std::string& value, std::string& error) {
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
        if (args.Is("--help") || args.Current() == "-h") {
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
            options.simulator = true;
            // The period is optional, so it only ever comes after '='.
            if (args.HasInlineValue()) {
                double period = 0;
                if (!args.Value(value, error) || !ParseNumber(value, 0, 1000, period) ||
                    period != std::floor(period)) {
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
        } else if (args.Is("--no-status")) {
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
           "                                (default 0,0,1920,1080); sensor position 0 is the\n"
           "                                first pixel, full scale (32768 raw) the last\n"
           "  --simulator[=PERIOD_MS]       read the library's simulated reader instead of the\n"
           "                                sensor: three fixed contacts every PERIOD_MS\n"
           "                                (default 10; at 100 or more the silence release\n"
           "                                lifts them between batches)\n"
           "  --seconds N                   stop after N seconds instead of waiting for Ctrl+C\n"
           "  --no-status                   no status line (otherwise once a second when the\n"
           "                                output is a terminal)\n"
           "  --help                        this text\n"
           "\n"
           "Ends with: forwarded: R reports, B batches, F frames, X refused\n"
           "Exit status: 0 after a clean stop, 1 when the sensor or touch injection is\n"
           "unavailable or the sensor failed, 2 for a usage error.\n";
}

} // namespace tavik::host
