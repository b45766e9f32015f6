// tavik_soak: the touch forwarder on the simulated machine under load and faults. See Soak.h.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak/Soak.h"

int main(int argc, char** argv) {
    tavik::soak::SoakOptions options;
    if (argc > 2) {
        std::fprintf(stderr, "usage: tavik_soak [SECONDS]\n");
        return 2;
    }
    if (argc == 2) {
        const std::string text = argv[1];
        if (text == "--help" || text == "-h") {
            std::printf("usage: tavik_soak [SECONDS]\n"
                        "Runs the touch forwarder on the simulated machine in real time at "
                        "8000 reports a second\nfor SECONDS (default 30) after a warm-up, with "
                        "faults injected, and accounts for every\nframe. Exit status 0 when "
                        "nothing was lost, memory stayed flat and the machine is clean.\n");
            return 0;
        }
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(seconds > 0.0) || seconds > 86400.0) {
            std::fprintf(stderr,
                         "tavik_soak: '%s' is not a number of seconds above 0 and up to 86400\n",
                         text.c_str());
            return 2;
        }
        options.seconds = seconds;
    }
    return tavik::soak::RunSoak(options, std::cout, std::cerr);
}
