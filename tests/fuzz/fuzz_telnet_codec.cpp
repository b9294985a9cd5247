// The Telnet codec on arbitrary server bytes, fed whole and in random pieces: however the bytes
// arrive, the payload, the replies and what the codec learnt must be the same; replies are
// never longer than what provoked them; and payload we encode comes back unchanged through a
// codec in the same (non-binary) state.
#include "network/telnet_codec.h"

#include <algorithm>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tqx::telnet;

namespace {

struct Decoded {
    QByteArray payload;
    QByteArray replies;
};

Decoded feedInPieces(TelnetCodec& codec, const QByteArray& data, unsigned seed) {
    unsigned state = seed | 1;
    Decoded out;
    qsizetype pos = 0;
    while (pos < data.size()) {
        state = state * 1103515245u + 12345u;
        const qsizetype piece = seed == 0 ? data.size() : qsizetype(1 + (state >> 16) % 17);
        const QByteArrayView chunk =
            QByteArrayView(data).sliced(pos, std::min(piece, data.size() - pos));
        out.payload += codec.feed(chunk, out.replies);
        pos += chunk.size();
    }
    return out;
}

bool sameState(const TelnetCodec& a, const TelnetCodec& b) {
    const ComPortReport& x = a.report();
    const ComPortReport& y = b.report();
    for (int option = 0; option < 256; ++option) {
        if (a.enabledByUs(quint8(option)) != b.enabledByUs(quint8(option)) ||
            a.enabledByServer(quint8(option)) != b.enabledByServer(quint8(option))) {
            return false;
        }
    }
    return a.comPortAnswer() == b.comPortAnswer() && a.sendingSuspended() == b.sendingSuspended() &&
           x.baud == y.baud && x.dataSize == y.dataSize && x.parity == y.parity &&
           x.stopSize == y.stopSize && x.outboundFlow == y.outboundFlow &&
           x.breakState == y.breakState && x.dtr == y.dtr && x.rts == y.rts &&
           x.inboundFlow == y.inboundFlow && x.lineState == y.lineState &&
           x.modemState == y.modemState && x.signature == y.signature && x.purges == y.purges;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const unsigned seed = in.ConsumeIntegral<unsigned>();
    const bool opened = in.ConsumeBool();
    const std::string ours = in.ConsumeRandomLengthString(64);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray data(rest.data(), qsizetype(rest.size()));

    TelnetCodec whole;
    TelnetCodec pieces;
    if (opened) {
        whole.openingRequests();
        pieces.openingRequests();
    }
    const Decoded a = feedInPieces(whole, data, 0);
    const Decoded b = feedInPieces(pieces, data, seed);
    if (a.payload != b.payload || a.replies != b.replies || !sameState(whole, pieces)) {
        abort(); // the result depends on how the bytes arrived
    }
    if (a.replies.size() > data.size() || a.payload.size() > data.size() ||
        whole.report().signature.size() > 1024) {
        abort();
    }

    // What we send, read back by a codec that has agreed to nothing: the same bytes.
    const QByteArray payload(ours.data(), qsizetype(ours.size()));
    TelnetCodec sender;
    TelnetCodec receiver;
    QByteArray replies;
    if (receiver.feed(sender.encodePayload(payload), replies) != payload || !replies.isEmpty()) {
        abort();
    }
    return 0;
}
