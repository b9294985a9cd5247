// Release keys and signatures made by the real minisign program, as a release engineer makes
// them, for the tests of signed firmware.
#pragma once

#include <QString>
#include <optional>

namespace minisign_tool {

struct KeyPair {
    QString publicKeyFile;
    QString secretKeyFile;
    QString id; // as minisign prints it in the public key's comment, zero-padded to 16 digits
};

// A new key pair without a password: folder/NAME.pub and folder/NAME.key. Nothing when
// minisign is missing or fails (the reason goes to the test log).
std::optional<KeyPair> makeKeyPair(const QString& folder, const QString& name);

enum class Kind { Prehashed, Legacy };

// Signs file into signatureFile (default: file + ".minisig") with the trusted comment given.
bool sign(const KeyPair& key, const QString& file, const QString& trustedComment,
          Kind kind = Kind::Prehashed, const QString& signatureFile = {});

} // namespace minisign_tool
