// The minisign key and signature readers on arbitrary text: they must not crash, must accept
// or refuse with a reason (never both, never neither), and what they accept must be exactly
// what they read: written back in minisign's form, it reads the same, and nothing minisign
// refuses is accepted. Verification of an accepted signature against a fixed key must not
// crash, and the streaming verifier must say what the one-shot one says.
#include "firmware/minisign_signature.h"

#include <cstdlib>
#include <cstring>

using namespace tqx;

namespace {

QByteArray littleEndian(quint64 id) {
    QByteArray bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.append(char((id >> (8 * i)) & 0xFF));
    }
    return bytes;
}

template <std::size_t N> QByteArray bytesOf(const std::array<unsigned char, N>& a) {
    return QByteArray(reinterpret_cast<const char*>(a.data()), qsizetype(N));
}

template <typename T> void refusedOrAccepted(const MinisignParse<T>& parsed) {
    if (parsed.value.has_value() == !parsed.error.isEmpty()) {
        abort(); // accepted with a reason, or refused without one
    }
}

void keyRoundTrip(const MinisignKey& key) {
    const QByteArray text = "untrusted comment: again\n" +
                            ("Ed" + littleEndian(key.id) + bytesOf(key.publicKey)).toBase64() +
                            "\n";
    const auto again = parseMinisignKey(text);
    if (!again.value || again.value->id != key.id || again.value->publicKey != key.publicKey) {
        abort();
    }
}

void signatureRoundTrip(const MinisignSignature& sig) {
    if (sig.trustedComment.contains('\n') || sig.trustedComment.contains('\r') ||
        sig.trustedComment.contains('\0') || sig.trustedComment.size() > 8173) {
        abort(); // minisign would refuse it
    }
    const QByteArray text =
        "untrusted comment: again\n" +
        (QByteArray(sig.prehashed ? "ED" : "Ed") + littleEndian(sig.keyId) + bytesOf(sig.signature))
            .toBase64() +
        "\ntrusted comment: " + sig.trustedComment + "\n" +
        bytesOf(sig.globalSignature).toBase64() + "\n";
    const auto again = parseMinisignSignature(text);
    if (!again.value || again.value->prehashed != sig.prehashed ||
        again.value->keyId != sig.keyId || again.value->signature != sig.signature ||
        again.value->trustedComment != sig.trustedComment ||
        again.value->globalSignature != sig.globalSignature) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));

    const auto key = parseMinisignKey(text);
    refusedOrAccepted(key);
    if (key.value) {
        keyRoundTrip(*key.value);
    }

    const auto sig = parseMinisignSignature(text);
    refusedOrAccepted(sig);
    if (sig.value) {
        signatureRoundTrip(*sig.value);
        MinisignKey fixed;
        fixed.id = sig.value->keyId;
        std::memset(fixed.publicKey.data(), 0x5A, fixed.publicKey.size());
        (void)trustedCommentSigned(*sig.value, fixed);
        const bool whole = messageSigned(*sig.value, fixed, text);
        FileSignatureVerifier streamed(*sig.value, fixed);
        streamed.expectSize(text.size());
        streamed.addData(QByteArrayView(text).first(text.size() / 3));
        streamed.addData(QByteArrayView(text).sliced(text.size() / 3));
        if (streamed.finish().fileSigned != whole) {
            abort();
        }
    }
    return 0;
}
