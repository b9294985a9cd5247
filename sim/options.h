// Command-line options of the simulator and its help text.
//
// Contract: parseOptions() either fills Options or says why not (error text for stderr);
// it never exits. Values are checked for range here so the rest can trust them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class WakeMode { Open, CarriageReturn };

struct Options {
    bool help = false;
    std::string link;       // symbolic link to the device, removed at exit
    std::string reportPath; // JSON summary written at exit
    WakeMode wake = WakeMode::Open;
    int wakeDelayMs = 60; // from the loader opening the port to the banner
    std::string serial;   // printed in the banner as "S/N <serial>" when given

    // End of the firmware file (end records always count unless --lines is given).
    long lines = -1;
    int idleMs = -1;

    // Line emulation; rate 0 means bytes are taken at once.
    long rate = 0;
    long fifo = 256;
    long xoffAt = -1; // default 3/4 of fifo
    long xonAt = -1;  // default 1/4 of fifo
    long txq = 1024;
    int flashPauseMs = 0;
    long every = 0;

    // Faults.
    bool silent = false;
    bool ignoreLoad = false;
    int rebootFirst = 0;
    bool rebootAlways = false;
    long rebootAfter = -1;
    bool refuseLoad = false;
    long errorAfter = -1;
    bool upper = false;
    int splitMs = 0;
    int noise = 0;
    long hangupAfter = -1;
    bool noXon = false;

    std::uint64_t recordLimit = 64ull << 20;
    double timeoutS = -1; // -1: default (120 s, none with --sessions 0); 0: none
    long sessions = 1;    // 0: forever
    std::uint64_t seed = 0;
    bool seedGiven = false;
};

// Returns an empty string on success, else what is wrong with the command line.
std::string parseOptions(const std::vector<std::string>& args, Options& out);

const char* helpText();

} // namespace sim
