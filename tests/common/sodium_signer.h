// A release key of the test's own, over libsodium, that signs what the real minisign will not:
// any trusted or untrusted comment, so that our reader and minisign can be held to the same
// rules at their edges. Its files are in minisign's format.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>

namespace sodium_signer {

class Key {
public:
    // Made from a seed, so that a test's key is the same every run.
    explicit Key(unsigned char seed = 1);

    // The public key file's text, and its id as minisign prints it (16 hex digits).
    QByteArray publicKeyText() const;
    QString id() const;
    bool writePublicKey(const QString& path) const;

    struct Signed {
        QByteArray untrustedLine = "untrusted comment: signature from a test key";
        QByteArray trustedComment = "release 2.3";
        bool prehashed = true;
        QByteArray lineEnd = "\n";
    };
    // The signature file's text over message.
    QByteArray signatureText(const QByteArray& message, const Signed& how) const;

private:
    std::array<unsigned char, 32> public_{};
    std::array<unsigned char, 64> secret_{};
    std::array<unsigned char, 8> id_{};
};

} // namespace sodium_signer
