#include "firmware/minisign_signature.h"

#include "firmware/file_error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment:";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr qsizetype kKeyBytes = 2 + 8 + 32;
constexpr qsizetype kSignatureBytes = 2 + 8 + 64;
constexpr qsizetype kReadChunk = 64 * 1024;

void initSodium() {
    // Idempotent and thread-safe; it fails only where no random source exists, which
    // verification does not use.
    static const int once = sodium_init();
    (void)once;
}

// Lines without their CR LF or LF; trailing empty lines dropped.
QList<QByteArray> textLines(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    while (!lines.isEmpty() && lines.constLast().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Standard base64 with padding, decoding to exactly `size` bytes.
std::optional<QByteArray> base64Exactly(const QByteArray& text, qsizetype size) {
    QByteArray out(size, '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), size_t(size),
                          text.constData(), size_t(text.size()), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.constData() + text.size() || length != size_t(size)) {
        return std::nullopt;
    }
    return out;
}

quint64 littleEndian64(const char* bytes) {
    quint64 value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | quint8(bytes[i]);
    }
    return value;
}

template <std::size_t N> void copyTo(std::array<unsigned char, N>& target, const char* from) {
    std::memcpy(target.data(), from, N);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Opens a regular file for reading without blocking on anything else.
int openRegular(const QByteArray& path, QString& error, struct stat& st) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = fileErrorMessage(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

// read() to the end, chunk by chunk; false with the reason on a read error.
template <typename Take> bool readAll(int fd, QString& error, Take take) {
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = fileErrorMessage(errno);
            return false;
        }
        if (!take(buffer.constData(), qsizetype(n))) {
            return false;
        }
    }
}

} // namespace

QString keyIdText(quint64 id) {
    return QStringLiteral("%1").arg(id, 16, 16, QLatin1Char('0')).toUpper();
}

MinisignParse<MinisignKey> parseMinisignKey(const QByteArray& text) {
    initSodium();
    const QList<QByteArray> lines = textLines(text);
    if (lines.size() != 2 || !lines[0].startsWith(kUntrustedPrefix)) {
        return {std::nullopt, QStringLiteral("not a minisign public key file (an \"untrusted "
                                             "comment:\" line, then the key)")};
    }
    const std::optional<QByteArray> bytes = base64Exactly(lines[1], kKeyBytes);
    if (!bytes) {
        return {std::nullopt, QStringLiteral("the key line is not a minisign public key")};
    }
    if (!bytes->startsWith("Ed")) {
        return {std::nullopt, QStringLiteral("the key is not an Ed25519 key")};
    }
    MinisignKey key;
    key.id = littleEndian64(bytes->constData() + 2);
    copyTo(key.publicKey, bytes->constData() + 10);
    return {key, {}};
}

MinisignParse<MinisignSignature> parseMinisignSignature(const QByteArray& text) {
    initSodium();
    const QList<QByteArray> lines = textLines(text);
    if (lines.size() != 4 || !lines[0].startsWith(kUntrustedPrefix) ||
        !lines[2].startsWith(kTrustedPrefix)) {
        return {std::nullopt,
                QStringLiteral("not a minisign signature (an \"untrusted comment:\" line, the "
                               "signature, a \"trusted comment:\" line, its signature)")};
    }
    const std::optional<QByteArray> bytes = base64Exactly(lines[1], kSignatureBytes);
    const std::optional<QByteArray> global = base64Exactly(lines[3], 64);
    if (!bytes || !global) {
        return {std::nullopt, QStringLiteral("a signature line is not valid base64 of the "
                                             "right length")};
    }
    MinisignSignature sig;
    if (bytes->startsWith("ED")) {
        sig.prehashed = true;
    } else if (!bytes->startsWith("Ed")) {
        return {std::nullopt, QStringLiteral("the signature is not an Ed25519 signature")};
    }
    sig.keyId = littleEndian64(bytes->constData() + 2);
    copyTo(sig.signature, bytes->constData() + 10);
    sig.trustedComment = lines[2].mid(qsizetype(std::strlen(kTrustedPrefix)));
    copyTo(sig.globalSignature, global->constData());
    return {sig, {}};
}

bool trustedCommentSigned(const MinisignSignature& sig, const MinisignKey& key) {
    initSodium();
    QByteArray signedPart(reinterpret_cast<const char*>(sig.signature.data()),
                          qsizetype(sig.signature.size()));
    signedPart += sig.trustedComment;
    return crypto_sign_verify_detached(
               sig.globalSignature.data(),
               reinterpret_cast<const unsigned char*>(signedPart.constData()),
               quint64(signedPart.size()), key.publicKey.data()) == 0;
}

namespace {

bool signatureOver(const MinisignSignature& sig, const MinisignKey& key, const char* message,
                   qsizetype size) {
    return crypto_sign_verify_detached(sig.signature.data(),
                                       reinterpret_cast<const unsigned char*>(message),
                                       quint64(size), key.publicKey.data()) == 0;
}

} // namespace

bool messageSigned(const MinisignSignature& sig, const MinisignKey& key,
                   const QByteArray& message) {
    initSodium();
    if (!sig.prehashed) {
        return signatureOver(sig, key, message.constData(), message.size());
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       quint64(message.size()), nullptr, 0);
    return signatureOver(sig, key, reinterpret_cast<const char*>(hash), qsizetype(sizeof hash));
}

FileVerification verifyFileSignature(const QByteArray& path, const MinisignSignature& sig,
                                     const MinisignKey& key) {
    initSodium();
    FileVerification result;
    struct stat st {};
    const FdCloser file{openRegular(path, result.error, st)};
    if (file.fd < 0) {
        return result;
    }
    if (!sig.prehashed && st.st_size > kLegacySignedLimit) {
        result.error = QStringLiteral("its legacy signature can be checked only on files of up "
                                      "to %1 MiB; sign it with a current minisign (without -l)")
                           .arg(kLegacySignedLimit >> 20);
        return result;
    }
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    crypto_generichash_state blake{};
    crypto_generichash_init(&blake, nullptr, 0, crypto_generichash_BYTES_MAX);
    QByteArray whole; // legacy only
    const bool read = readAll(file.fd, result.error, [&](const char* bytes, qsizetype n) {
        sha256.addData(QByteArrayView(bytes, n));
        if (sig.prehashed) {
            crypto_generichash_update(&blake, reinterpret_cast<const unsigned char*>(bytes),
                                      quint64(n));
            return true;
        }
        if (whole.size() + n > kLegacySignedLimit) { // grew while read
            result.error = QStringLiteral("the file grew past %1 MiB while it was read")
                               .arg(kLegacySignedLimit >> 20);
            return false;
        }
        whole.append(bytes, n);
        return true;
    });
    if (!read) {
        return result;
    }
    if (sig.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&blake, hash, sizeof hash);
        result.signedByKey =
            signatureOver(sig, key, reinterpret_cast<const char*>(hash), qsizetype(sizeof hash));
    } else {
        result.signedByKey = signatureOver(sig, key, whole.constData(), whole.size());
    }
    result.sha256 = sha256.result();
    return result;
}

std::optional<QByteArray> readSmallFile(const QByteArray& path, qint64 limit, QString& error) {
    struct stat st {};
    const FdCloser file{openRegular(path, error, st)};
    if (file.fd < 0) {
        return std::nullopt;
    }
    QByteArray bytes;
    const bool read = readAll(file.fd, error, [&](const char* chunk, qsizetype n) {
        if (bytes.size() + n > limit) {
            error = QStringLiteral("longer than %1 bytes").arg(limit);
            return false;
        }
        bytes.append(chunk, n);
        return true;
    });
    return read ? std::optional<QByteArray>(bytes) : std::nullopt;
}

} // namespace tqx
