// Command-line options of the forwarder, and the small reader both host programs parse with.
#pragma once

#include <optional>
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
    // The option's value: after '=' or the following argument. False (with `error` set) if none.
    bool Value(std::string& value, std::string& error);
    const std::string& Current() const { return current; }

private:
    std::vector<std::string> arguments;
    size_t next = 0;
    std::string current;
};

bool ParseNumber(const std::string& text, double low, double high, double& value);

struct ForwarderOptions {
    TargetRect target;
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
