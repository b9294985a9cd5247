// Shared by the simulator's own source files only: the timing and flow-control constants
// they all use and the record of one session's findings.
#pragma once

#include "simulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Nanoseconds in a millisecond. The 64-bit type widens int options in a product: 5000 * kMs is
// 5000000000, too large for 32 bits.
inline constexpr std::int64_t kMs = 1000000;
inline constexpr unsigned char kXon = 0x11;
inline constexpr unsigned char kXoff = 0x13;

// Changes ASCII letters only, whatever the locale, and works on its own copy.
inline std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// Times are nanoseconds on the simulator's clock, with -1 for something that has not happened.
struct Simulator::Record {
    std::string device;
    bool opened = false;
    std::string received;
    bool receivedTruncated = false;
    // Goes on counting after received has reached the record limit; XON and XOFF are not included.
    std::uint64_t receivedCount = 0;
    std::string sent;
    bool sentTruncated = false;
    std::uint64_t firmwareLines = 0;
    std::uint64_t firmwareBytes = 0;
    std::vector<Event> events;
    bool acked = false;
    // The last two data bytes, older one first, kept up to date even when received is full.
    char tail[2] = {0, 0};
    std::uint64_t linesAfterError = 0;
    std::uint64_t bytesAfterError = 0;
    std::int64_t errorWrittenAt = -1;
    std::int64_t lastArrival = -1;
    std::int64_t goAheadWrittenAt = -1;
    std::int64_t lastFirmwareByteAt = -1;
    std::uint64_t xoffReceived = 0;
    std::uint64_t xonReceived = 0;
    std::uint64_t xoffSent = 0;
    std::uint64_t xonSent = 0;
    std::size_t maxFifo = 0;
    std::size_t maxLine = 0;
    std::uint64_t xoffFifo = 0;
    std::uint64_t xoffTxq = 0;
    std::int64_t idleNs = 0;
    std::string outcome;
};

} // namespace sim
