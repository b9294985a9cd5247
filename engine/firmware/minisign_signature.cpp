/*
 * Parses minisign public keys and signatures and verifies them with libsodium's Ed25519. The
 * parsers turn text into fixed-size fields or a message saying why not. A signature then takes two
 * separate checks: one over the message, the other over the signature bytes and the trusted
 * comment. FileSignatureVerifier makes both for a file that arrives in blocks: expectSize() may
 * come first, addData() hashes or collects the bytes, and finish() gives the verdicts.
 */
#include "firmware/minisign_signature.h"

#include "firmware/file_error.h"
#include "firmware/firmware_file.h"
#include "hashing/blake2b.h"

#include <QList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
// A two-byte algorithm tag, the key ID from offset 2 and the key from offset 10; a signature line
// has the same layout with 64 signature bytes at the end.
constexpr qsizetype kKeyBytes = 2 + 8 + 32;
constexpr qsizetype kSignatureBytes = 2 + 8 + 64;
// minisign's own bounds on the comment lines, as it reads them: the line with its CR but
// without its LF.
constexpr qsizetype kLongestUntrustedLine = 1022;
constexpr qsizetype kLongestTrustedLine = 8190;

void initSodium() {
    // Idempotent and thread-safe; it fails only where no random source exists, which
    // verification does not use.
    static const int once = sodium_init();
    (void)once;
}

// Lines without their CR LF or LF; trailing empty lines dropped.
QList<QByteArray> textLines(const QByteArray& text) {
    // "a\r\nb\n\n" splits into "a\r", "b" and two empty lines, and ends as "a", "b". Only one CR
    // is taken off a line, and empty lines before the last text stay, so they count in the
    // parsers' line totals.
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
    // Given an end pointer, sodium succeeds even when it stops at a foreign character, so the end
    // must be compared with the end of the text; the length check catches input that is too short.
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
        // Going from byte 7 down leaves byte 0 lowest: 01 02 followed by six zero bytes gives
        // 0x0201. The quint8 cast keeps a negative char from setting the higher bits.
        value = (value << 8) | quint8(bytes[i]);
    }
    return value;
}

template <std::size_t N> void copyTo(std::array<unsigned char, N>& target, const char* from) {
    std::memcpy(target.data(), from, N);
}

} // namespace

QString keyIdText(quint64 id) {
    // Padded to 16 digits so that leading zeros show: 0x1A becomes "000000000000001A".
    return QStringLiteral("%1").arg(id, 16, 16, QLatin1Char('0')).toUpper();
}

MinisignParse<MinisignKey> parseMinisignKey(const QByteArray& text) {
    initSodium();
    const QList<QByteArray> lines = textLines(text);
    if (lines.size() != 2 || !lines[0].startsWith(kUntrustedPrefix)) {
        return {std::nullopt, QStringLiteral("not a minisign public key file (an \"untrusted "
                                             "comment:\" line, then the key)")};
    }
    // Measured on the raw text, so a CR counts towards the limit. Two lines were found above, so
    // there is an LF and indexOf() cannot return -1.
    if (text.left(text.indexOf('\n')).size() > kLongestUntrustedLine) {
        return {
            std::nullopt,
            QStringLiteral("its comment line is longer than %1 bytes").arg(kLongestUntrustedLine)};
    }
    const std::optional<QByteArray> bytes = base64Exactly(lines[1], kKeyBytes);
    if (!bytes) {
        return {std::nullopt, QStringLiteral("the key line is not a minisign public key")};
    }
    // The case matters: "ED" is accepted as a signature's tag below, but not as a key's.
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
    // Keeps the CRs for the length checks. Since textLines() drops lines only at the end, raw[i]
    // and lines[i] are the same line.
    const QList<QByteArray> raw = text.split('\n');
    const QList<QByteArray> lines = textLines(text);
    if (lines.size() != 4 || !lines[2].startsWith(kTrustedPrefix)) {
        return {std::nullopt,
                QStringLiteral("not a minisign signature (an \"untrusted comment: \" line, the "
                               "signature, a \"trusted comment: \" line, its signature)")};
    }
    if (!lines[0].startsWith(kUntrustedPrefix)) {
        return {std::nullopt,
                QStringLiteral("its first line does not start with \"untrusted comment: \"")};
    }
    if (raw[0].size() > kLongestUntrustedLine) {
        return {std::nullopt, QStringLiteral("its untrusted comment is longer than %1 bytes")
                                  .arg(kLongestUntrustedLine)};
    }
    if (raw[0].contains('\0')) {
        // minisign reads the line as a C string and then misses its end.
        return {std::nullopt, QStringLiteral("its untrusted comment holds a NUL byte")};
    }
    if (raw[2].size() > kLongestTrustedLine) {
        // The message gives the room left for the comment itself: 8190 less the 17 characters of
        // the prefix is 8173.
        return {std::nullopt,
                QStringLiteral("its trusted comment is longer than %1 bytes")
                    .arg(kLongestTrustedLine - qsizetype(std::strlen(kTrustedPrefix)))};
    }
    const QByteArray comment = lines[2].mid(qsizetype(std::strlen(kTrustedPrefix)));
    // The CR of a CR LF ending is already gone, so one found here is inside the comment.
    if (comment.contains('\r') || comment.contains('\0')) {
        return {std::nullopt,
                QStringLiteral("its trusted comment holds a carriage return or a NUL byte")};
    }
    const std::optional<QByteArray> bytes = base64Exactly(lines[1], kSignatureBytes);
    const std::optional<QByteArray> global = base64Exactly(lines[3], 64);
    if (!bytes || !global) {
        return {std::nullopt, QStringLiteral("a signature line is not valid base64 of the "
                                             "right length")};
    }
    MinisignSignature sig;
    // "ED" means the signature covers the BLAKE2b hash of the message, "Ed" the message itself;
    // the flag picks the matching check later.
    if (bytes->startsWith("ED")) {
        sig.prehashed = true;
    } else if (!bytes->startsWith("Ed")) {
        return {std::nullopt, QStringLiteral("the signature is not an Ed25519 signature")};
    }
    sig.keyId = littleEndian64(bytes->constData() + 2);
    copyTo(sig.signature, bytes->constData() + 10);
    sig.trustedComment = comment;
    copyTo(sig.globalSignature, global->constData());
    return {sig, {}};
}

bool trustedCommentSigned(const MinisignSignature& sig, const MinisignKey& key) {
    initSodium();
    // The signed bytes are the 64 signature bytes followed by the comment without its prefix or
    // line ending, which ties the comment to this one signature. This says nothing about the
    // file's own bytes.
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
    const QByteArray hash = Blake2b::hash(message);
    return signatureOver(sig, key, hash.constData(), hash.size());
}

struct FileSignatureVerifier::State {
    Blake2b blake;
};

FileSignatureVerifier::FileSignatureVerifier(MinisignSignature signature, MinisignKey key)
    : signature_(std::move(signature)), key_(key), state_(std::make_unique<State>()) {
    initSodium();
}

// Defined here because destroying state_ needs the complete State type.
FileSignatureVerifier::~FileSignatureVerifier() = default;

// Lets an oversized legacy file be known before any data come, so that addData() collects none of
// it. Prehashed signatures have no size limit.
void FileSignatureVerifier::expectSize(qint64 size) {
    if (!signature_.prehashed && size > kLegacySignedLimit) {
        tooLarge_ = true;
    }
}

void FileSignatureVerifier::addData(QByteArrayView bytes) {
    if (signature_.prehashed) {
        state_->blake.addData(bytes);
        return;
    }
    // Tested before appending, so whole_ never grows past the limit even if expectSize() was not
    // called or the file grew. Once set, tooLarge_ stays set.
    if (tooLarge_ || whole_.size() + bytes.size() > kLegacySignedLimit) {
        tooLarge_ = true;
        whole_.clear();
        return;
    }
    whole_.append(bytes);
}

// Call it once, after the last addData(): the bytes collected for a legacy signature are dropped
// after their check.
FileSignatureVerdict FileSignatureVerifier::finish() {
    FileSignatureVerdict verdict;
    if (signature_.prehashed) {
        const QByteArray hash = state_->blake.result();
        verdict.fileSigned = signatureOver(signature_, key_, hash.constData(), hash.size());
    } else if (tooLarge_) {
        // No signature is checked in this case, not even the comment's. The shift by 20 turns
        // bytes into MiB.
        verdict.error = QStringLiteral("its legacy signature can be checked only on files of up "
                                       "to %1 MiB; sign it with a current minisign (without -l)")
                            .arg(kLegacySignedLimit >> 20);
        return verdict;
    } else {
        verdict.fileSigned = signatureOver(signature_, key_, whole_.constData(), whole_.size());
        whole_.clear();
    }
    // Checked whether or not the file's signature held, so the caller learns both results.
    verdict.commentSigned = trustedCommentSigned(signature_, key_);
    return verdict;
}

std::optional<QByteArray> readSmallFile(const QByteArray& path, qint64 limit, QString& error,
                                        OpenedFile* opened) {
    try {
        FirmwareFile file(path);
        if (opened != nullptr) {
            // Filled in before the size check, so the caller has the status even of a file refused
            // as too long; it is left untouched when opening fails.
            opened->status = file.statusAtOpening();
        }
        // Compared before the buffer is allocated, so the limit also bounds the memory used.
        if (file.size() > limit) {
            error = QStringLiteral("longer than %1 bytes").arg(limit);
            return std::nullopt;
        }
        QByteArray bytes(file.size(), Qt::Uninitialized);
        qint64 got = 0;
        // A read may return less than asked, so it repeats until the size seen at opening is
        // reached; bytes added to the file later are not read.
        while (got < bytes.size()) {
            const qint64 n = file.read(bytes.data() + got, bytes.size() - got);
            if (n == 0) {
                break;
            }
            got += n;
        }
        // If the file ended early, this cuts off the tail of the buffer that was never written.
        bytes.truncate(got);
        return bytes;
    } catch (const FileError& e) {
        error = e.message();
        return std::nullopt;
    }
}

} // namespace tqx
