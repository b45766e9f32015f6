// Runs a README sample with its standard output caught, and checks the simulated machine after it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <tavik_win32/sim/Machine.h>

int SampleMain();

namespace tavik::readme {

struct SampleRun {
    int status = 1;
    std::string output;
};

// The sample's output goes to a new temporary file of the harness's own, is read back, shown and
// removed.
inline SampleRun RunSample() {
    SampleRun run;
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr ? folder : "/tmp") + "/tavik-sample-XXXXXX";
    const int file = mkstemp(name.data());
    const int saved = dup(1);
    if (file < 0 || saved < 0) {
        std::puts("harness: no temporary file for the sample's output");
        return run;
    }
    std::fflush(stdout);
    dup2(file, 1);
    run.status = SampleMain();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::ifstream in(name);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    std::remove(name.c_str());
    std::fputs(run.output.c_str(), stdout);
    return run;
}

// Whatever the machine saw go wrong or was left holding, one line each; true when nothing.
inline bool MachineIsClean() {
    bool clean = true;
    for (const std::string& violation : tavik::sim::TakeViolations()) {
        std::printf("harness: the simulated machine saw: %s\n", violation.c_str());
        clean = false;
    }
    for (const std::string& leak : tavik::sim::Leaks()) {
        std::printf("harness: left on the simulated machine: %s\n", leak.c_str());
        clean = false;
    }
    return clean;
}

} // namespace tavik::readme
