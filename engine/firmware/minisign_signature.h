// Signatures as the minisign tool writes them: Ed25519 over libsodium, read by our own code.
//
// A public key file is an untrusted comment line, then base64 of "Ed", an 8-byte key id and
// the 32-byte public key. A signature file is an untrusted comment line, base64 of "Ed"
// (legacy: the file itself is signed) or "ED" (prehashed: its BLAKE2b-512 is signed), the
// key id and the 64-byte signature, then "trusted comment: ..." and base64 of a global
// signature over the signature and the trusted comment together. Only the trusted comment
// and the key id are worth anything, and only once verified; the untrusted lines are not
// read beyond their prefix.
//
// Parsing is strict: what minisign itself refuses is refused (the exact "untrusted comment: "
// prefix, its comment bounds, a trusted comment with a CR or NUL), and never trusts lengths
// from the input. Verification streams the file for prehashed signatures; a legacy signature
// needs the whole file in memory, so it is checked only up to kLegacySignedLimit bytes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace tqx {

// Beside FILE, the signature is FILE + this.
inline constexpr char kSignatureSuffix[] = ".minisig";
// Key and signature files are a few lines; anything longer is not one.
inline constexpr qint64 kMinisignFileLimit = 16 * 1024;
// The most a legacy signature is checked over (it needs the whole file in memory).
inline constexpr qint64 kLegacySignedLimit = qint64(256) << 20;

struct MinisignKey {
    quint64 id = 0;
    std::array<unsigned char, 32> publicKey{};

    bool operator==(const MinisignKey&) const = default;
};

struct MinisignSignature {
    bool prehashed = false;
    quint64 keyId = 0;
    std::array<unsigned char, 64> signature{};
    QByteArray trustedComment; // as signed: the bytes after "trusted comment: "
    std::array<unsigned char, 64> globalSignature{};
};

template <typename T> struct MinisignParse {
    std::optional<T> value;
    QString error; // why the text is not one, in words; empty when value is there
};

MinisignParse<MinisignKey> parseMinisignKey(const QByteArray& text);
MinisignParse<MinisignSignature> parseMinisignSignature(const QByteArray& text);

// The key id as minisign prints it, but always 16 upper-case hex digits (minisign leaves
// leading zeros off).
QString keyIdText(quint64 id);

// True when the trusted comment is the one key signed along with this signature.
bool trustedCommentSigned(const MinisignSignature& signature, const MinisignKey& key);

// True when signature is key's signature of message (a legacy signature of the whole message,
// or a prehashed one of its BLAKE2b-512).
bool messageSigned(const MinisignSignature& signature, const MinisignKey& key,
                   const QByteArray& message);

// What one read of a file says of its signature.
struct FileSignatureVerdict {
    bool fileSigned = false;    // the signature is key's over these bytes
    bool commentSigned = false; // the global signature is key's over the signature and comment
    QString error;              // why it could not be checked (a legacy signature too large)
};

// Verifies a signature over a file fed to it piece by piece, in order, so that it rides on
// the one read of the file that also checks and hashes it: BLAKE2b for a prehashed
// signature; the bytes themselves, up to kLegacySignedLimit, for a legacy one.
class FileSignatureVerifier {
public:
    FileSignatureVerifier(MinisignSignature signature, MinisignKey key);
    ~FileSignatureVerifier();
    FileSignatureVerifier(const FileSignatureVerifier&) = delete;
    FileSignatureVerifier& operator=(const FileSignatureVerifier&) = delete;

    // The file's size, when known before its bytes: a legacy signature over more than
    // kLegacySignedLimit is then refused without gathering any of them.
    void expectSize(qint64 size);
    void addData(QByteArrayView bytes);
    // Once every byte was added.
    FileSignatureVerdict finish();

private:
    struct State;
    MinisignSignature signature_;
    MinisignKey key_;
    std::unique_ptr<State> state_;
    QByteArray whole_; // legacy only
    bool tooLarge_ = false;
};

// Reads a small regular file, opening nothing else (a FIFO, a device): its bytes, or nothing
// with the reason in `error`. `opened`, when given, learns which file was read.
struct OpenedFile {
    struct stat status {};
};
std::optional<QByteArray> readSmallFile(const QByteArray& path, qint64 limit, QString& error,
                                        OpenedFile* opened = nullptr);

} // namespace tqx
