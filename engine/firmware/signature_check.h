// Is the firmware file signed by a trusted release key? Looked at beside the file check,
// before any port is opened, by every front end.
//
// The signature is FILE.minisig. With trusted keys configured, a load goes ahead only on
// state Valid; the message then says why not, in words a technician can act on. Without
// trusted keys nothing is refused: a signature beside the file is reported (its key id and
// trusted comment, not verified) and a missing one is no news.
//
// The signature file is read first; the firmware's bytes then reach the verifier on the one
// read that also checks and hashes them (firmware/firmware_scan.h), so that what is
// verified is exactly what was checked and what a load sends.
#pragma once

#include "firmware/trusted_keys.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tqx {

enum class SignatureState {
    Valid,        // by a trusted key, over this file, with its trusted comment intact
    None,         // no FILE.minisig
    UnknownKey,   // by a key that is not trusted (any key, when none is configured)
    BadSignature, // the file is not what the key signed
    BadComment,   // the file is, but the trusted comment is not what the key signed
    Unreadable,   // the signature file (or the firmware) could not be read, or is no signature
};

// "valid", "none", "unknown-key", "bad-signature", "bad-comment", "unreadable"
const char* signatureStateName(SignatureState state);

struct SignatureCheck {
    SignatureState state = SignatureState::None;
    bool keysConfigured = false;
    std::optional<QString> keyId;          // from the signature file, when it could be read
    std::optional<QString> trustedComment; // likewise, controls escaped (text/safe_text.h);
                                           // verified only when state is Valid
    QByteArray trustedCommentBytes;        // the same as signed, unescaped
    QString message;                       // in words; empty for None without trusted keys

    bool trusted() const { return state == SignatureState::Valid; }
    // With trusted keys, anything but a valid signature stops the load.
    bool refused() const { return keysConfigured && !trusted(); }
    // Anything to tell: no signature where no key asks for one is no news.
    bool news() const { return state != SignatureState::None || keysConfigured; }
};

// The signature as far as it can be judged before the firmware is read: the signature file
// read, parsed and its key looked up. When a trusted key's signature waits for the bytes,
// `verifier` takes them and finishSignatureCheck() gives the verdict; otherwise `check` is
// the verdict already.
struct SignaturePlan {
    SignatureCheck check;
    std::unique_ptr<FileSignatureVerifier> verifier;
    QString fileName;      // for the messages
    QString signatureName; // FILE.minisig
};
SignaturePlan planSignatureCheck(const QByteArray& path, const TrustedKeys& keys);
// The verdict once every byte of the firmware went to plan.verifier (when there is one).
SignatureCheck finishSignatureCheck(SignaturePlan& plan);

// The check when the keys themselves could not be read: refused, with that problem.
SignatureCheck keysUnusable(const QString& problem);

// A valid signature as a record keeps it.
struct FirmwareSignature {
    QString keyId;
    QString trustedComment;
};
std::optional<FirmwareSignature> recordedSignature(const SignatureCheck& check);
// "signed with trusted key F90762B1FAD9C4EE: release 2.3"
QString trustedSignatureText(const FirmwareSignature& signature);

// One line for a person: "signed with trusted key F90762B1FAD9C4EE: release 2.3", "signed
// with key ... (not checked: no trusted keys)", "not signed", or why the signature fails.
QString signatureSummary(const SignatureCheck& check);

} // namespace tqx
