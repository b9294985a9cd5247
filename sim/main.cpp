// tqx520-sim: a TQX520 device on a pseudo-terminal (see --help).
#include "options.h"
#include "simulator.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    sim::Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string error = sim::parseOptions(args, options); !error.empty()) {
        std::fprintf(stderr, "tqx520-sim: %s\n", error.c_str());
        return 64;
    }
    if (options.help) {
        std::fputs(sim::helpText(), stdout);
        return 0;
    }

    // Signals arrive through a descriptor, so that a stop still writes the report.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sim::Simulator simulator(options);
    return simulator.run();
}
