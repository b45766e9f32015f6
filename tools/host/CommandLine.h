// Command-line options of the forwarder, and the small reader both host programs parse with.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/ScreenMapping.h"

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

struct ForwarderOptions {
    std::optional<TargetRect> target; // none: the primary screen
    std::string recordPath;           // empty: no recording
    bool simulator = false;
    int simulatorPeriodMs = 10;
    double seconds = 0.0; // 0: until Ctrl+C
    bool status = true;   // once a second, when the output is a terminal
    bool help = false;
};

// On failure returns nothing and says why in `error`.
std::optional<ForwarderOptions> ParseForwarderOptions(const std::vector<std::string>& arguments,
                                                      std::string& error);
std::string ForwarderUsage();

} // namespace tavik::host
