// tavik_demo: the touch forwarder on the simulated machine. See Demo.h and README.md.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "demo/Demo.h"
#include "demo/SimulatedSystem.h"
#include "host/Text.h"

int main(int argc, char** argv) {
    std::string error;
    const std::optional<tavik::demo::DemoOptions> options =
        tavik::demo::ParseDemoOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tavik_demo: %s\n", tavik::host::Printable(error).c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(tavik::demo::DemoUsage().c_str(), stdout);
        return 0;
    }
    // Every frame the forwarder injects is checked by the simulated system as Windows would.
    tavik::demo::SimulatedSystemFrames system;
    tavik::demo::DemoSeams seams;
    seams.systemFrames = &system;
    return tavik::demo::RunDemo(*options, seams, std::cout, std::cerr).exitCode;
}
