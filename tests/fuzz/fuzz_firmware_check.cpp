// The firmware file check on arbitrary bytes, read whole and in random small pieces: it must
// not crash, must give the same result however the bytes arrive, keep its problems bounded,
// hash exactly the bytes it was given, and hand exactly those, in order, to its sink (the
// signature's hash and the private copy ride on it).
#include "firmware/firmware_check.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tqx;

namespace {

FirmwareCheck checkInPieces(const QByteArray& data, unsigned seed, QByteArray* sunk = nullptr) {
    unsigned state = seed | 1;
    qsizetype pos = 0;
    HashingBlockReader::Sink sink;
    if (sunk != nullptr) {
        sink = [sunk](QByteArrayView block) { sunk->append(block); };
    }
    return checkFirmware(
        [&](char* buf, qint64 max) -> qint64 {
            state = state * 1103515245u + 12345u;
            const qint64 piece = seed == 0 ? max : qint64(1 + (state >> 16) % 29);
            const qint64 n = std::min({max, piece, qint64(data.size() - pos)});
            memcpy(buf, data.constData() + pos, size_t(n));
            pos += n;
            return n;
        },
        std::move(sink));
}

QStringList messages(const FirmwareCheck& check) {
    QStringList out;
    for (const FirmwareProblem& p : check.problems) {
        out << p.message();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const unsigned seed = in.ConsumeIntegral<unsigned>();
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray data(rest.data(), qsizetype(rest.size()));

    const FirmwareCheck whole = checkInPieces(data, 0);
    QByteArray sunk;
    const FirmwareCheck pieces = checkInPieces(data, seed | 1, &sunk);
    if (sunk != data) {
        abort(); // the sink missed, doubled or reordered a block
    }
    if (messages(whole) != messages(pieces) || whole.problemCount != pieces.problemCount ||
        summaryText(whole.summary) != summaryText(pieces.summary)) {
        abort(); // the result depends on how the bytes arrived
    }
    if (whole.problems.size() > kKeptFirmwareProblems ||
        whole.problemCount < whole.problems.size() || whole.summary.size != data.size() ||
        whole.summary.sha256 != QCryptographicHash::hash(data, QCryptographicHash::Sha256)) {
        abort();
    }
    return 0;
}
