/*
 * Builds minisign public key and signature texts directly with libsodium. The constructor derives
 * the key pair and the key id from one seed byte, and the other methods only read them. The id
 * goes into both texts, which is how a signature is matched to its key. signatureText() signs
 * twice: first the message or its hash, then that signature together with the trusted comment.
 */
#include "sodium_signer.h"

#include <QFile>
#include <sodium.h>

namespace sodium_signer {

namespace {

QByteArray base64(const QByteArray& bytes) {
    return bytes.toBase64();
}

QByteArray bytesOf(const unsigned char* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

} // namespace

Key::Key(unsigned char seed) {
    // sodium_init() returns 1 when it has already run, so making several keys is fine; only a
    // negative result is a failure.
    if (sodium_init() < 0) {
        qFatal("libsodium cannot start");
    }
    std::array<unsigned char, 32> seedBytes{};
    seedBytes.fill(seed);
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seedBytes.data());
    for (std::size_t i = 0; i < id_.size(); ++i) {
        // Seed 1 gives the bytes 0x11 to 0x18. The cast keeps the low eight bits, so seeds 16
        // apart share an id though their key pairs differ.
        id_[i] = static_cast<unsigned char>(seed * 16 + i + 1);
    }
}

QByteArray Key::publicKeyText() const {
    // The raw key is 2 + 8 + 32 = 42 bytes, which makes 56 base64 characters.
    const QByteArray raw =
        "Ed" + bytesOf(id_.data(), id_.size()) + bytesOf(public_.data(), public_.size());
    return "untrusted comment: minisign public key " + id().toLatin1() + "\n" + base64(raw) + "\n";
}

QString Key::id() const {
    quint64 value = 0;
    // The id is stored lowest byte first, so it is read from the end: seed 1 prints as
    // 1817161514131211.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | id_[std::size_t(i)];
    }
    return QStringLiteral("%1").arg(value, 16, 16, QLatin1Char('0')).toUpper();
}

bool Key::writePublicKey(const QString& path) const {
    QFile file(path);
    const QByteArray text = publicKeyText();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QByteArray Key::signatureText(const QByteArray& message, const Signed& how) const {
    QByteArray signedPart = message;
    if (how.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash,
                           reinterpret_cast<const unsigned char*>(message.constData()),
                           quint64(message.size()), nullptr, 0);
        // The signature then covers the 64-byte BLAKE2b hash instead of the message itself.
        signedPart = bytesOf(hash, sizeof hash);
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(signedPart.constData()),
                         quint64(signedPart.size()), secret_.data());
    // The untrusted line and the line ends are outside both signatures, so changing them leaves
    // both valid.
    const QByteArray global = bytesOf(signature, sizeof signature) + how.trustedComment;
    unsigned char globalSignature[crypto_sign_BYTES];
    crypto_sign_detached(globalSignature, nullptr,
                         reinterpret_cast<const unsigned char*>(global.constData()),
                         quint64(global.size()), secret_.data());
    // The two letters tell the reader which form was signed: "ED" for the hash, "Ed" for the
    // message.
    const QByteArray raw = QByteArray(how.prehashed ? "ED" : "Ed") +
                           bytesOf(id_.data(), id_.size()) + bytesOf(signature, sizeof signature);
    const QByteArray& end = how.lineEnd;
    return how.untrustedLine + end + base64(raw) + end + "trusted comment: " + how.trustedComment +
           end + base64(bytesOf(globalSignature, sizeof globalSignature)) + end;
}

} // namespace sodium_signer
