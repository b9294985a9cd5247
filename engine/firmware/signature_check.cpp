/*
 * Judges a signature in two steps around the reading of the firmware. planSignatureCheck() settles
 * what the signature file and the keys alone can decide, and makes a verifier only for a trusted
 * key; the caller feeds it the firmware's bytes, and finishSignatureCheck() turns its verdict into
 * a state and a message. The remaining functions name, word or record a check. Whether a state
 * stops a load also depends on keysConfigured, so it is set before any return.
 */
#include "firmware/signature_check.h"

#include "text/safe_text.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>

namespace tqx {

const char* signatureStateName(SignatureState state) {
    switch (state) {
    case SignatureState::Valid:
        return "valid";
    case SignatureState::None:
        return "none";
    case SignatureState::UnknownKey:
        return "unknown-key";
    case SignatureState::BadSignature:
        return "bad-signature";
    case SignatureState::BadComment:
        return "bad-comment";
    case SignatureState::Unreadable:
        return "unreadable";
    }
    return "unreadable";
}

SignaturePlan planSignatureCheck(const QByteArray& path, const TrustedKeys& keys) {
    SignaturePlan plan;
    SignatureCheck& check = plan.check;
    check.keysConfigured = !keys.isEmpty();
    const QByteArray sigPath = path + kSignatureSuffix;
    plan.signatureName = QFile::decodeName(sigPath);
    plan.fileName = QFile::decodeName(path);
    const QString& sigName = plan.signatureName;
    const QString& fileName = plan.fileName;

    struct stat st {};
    // Only ENOENT means not signed. lstat() does not follow links, so a dangling link counts as
    // present and goes on to the read below, as does any other error.
    if (::lstat(sigPath.constData(), &st) != 0 && errno == ENOENT) {
        check.state = SignatureState::None;
        if (check.keysConfigured) {
            check.message = QStringLiteral("%1 is not signed: there is no %2 beside it. Only "
                                           "firmware signed with a trusted key is loaded here: "
                                           "copy the release's .minisig file beside the "
                                           "firmware, or ask whoever signs releases for it.")
                                .arg(fileName, sigName);
        }
        return plan;
    }
    QString error;
    const std::optional<QByteArray> text = readSmallFile(sigPath, kMinisignFileLimit, error);
    // Text that could not be read gives an empty parse, so both failures meet in one test and the
    // message picks the error that applies.
    const MinisignParse<MinisignSignature> parsed =
        text ? parseMinisignSignature(*text) : MinisignParse<MinisignSignature>{};
    if (!parsed.value) {
        check.state = SignatureState::Unreadable;
        check.message = QStringLiteral("The signature file %1 cannot be used: %2.")
                            .arg(sigName, text ? parsed.error : error);
        return plan;
    }
    const MinisignSignature& sig = *parsed.value;
    const QString id = keyIdText(sig.keyId);
    check.keyId = id;
    // Key id and comment are not verified yet. The escaped text is for display; the bytes keep the
    // comment as signed.
    check.trustedComment = safeText(sig.trustedComment);
    check.trustedCommentBytes = sig.trustedComment;

    const TrustedKey* key = keys.find(sig.keyId);
    // With keys configured this state stops the load; without them refused() is false and it is
    // only a report.
    if (key == nullptr) {
        check.state = SignatureState::UnknownKey;
        check.message =
            check.keysConfigured
                ? QStringLiteral("%1 is signed with key %2, which is not a trusted key here "
                                 "(trusted: %3). Load a release signed with a trusted key, or "
                                 "ask whoever signs releases.")
                      .arg(fileName, id, keys.idList())
                : QStringLiteral("%1 is signed with key %2 (not checked: no trusted keys are "
                                 "configured).")
                      .arg(fileName, id);
        return plan;
    }
    // check.state is still None here although a signature was found, so plan.check is no verdict
    // while there is a verifier.
    plan.verifier = std::make_unique<FileSignatureVerifier>(sig, key->key);
    return plan;
}

SignatureCheck finishSignatureCheck(SignaturePlan& plan) {
    // Call this once, after the last byte: the verifier is given up below and plan.check is not
    // updated, so a second call would return the state left from planning.
    if (!plan.verifier) {
        return plan.check;
    }
    SignatureCheck check = plan.check;
    // Planning sets keyId and trustedComment before it makes a verifier, so both can be
    // dereferenced here.
    const QString& id = *check.keyId;
    const FileSignatureVerdict verdict = plan.verifier->finish();
    plan.verifier.reset();
    // The error comes first because fileSigned is false by default, and a signature that was not
    // checked would otherwise read as a changed file.
    if (!verdict.error.isEmpty()) {
        check.state = SignatureState::Unreadable;
        check.message = QStringLiteral("The signature of %1 cannot be checked: %2.")
                            .arg(plan.fileName, verdict.error);
    } else if (!verdict.fileSigned) {
        check.state = SignatureState::BadSignature;
        check.message = QStringLiteral("The signature over the file does not match: %1 is not "
                                       "what key %2 signed in %3 (changed after signing, or the "
                                       "signature is another file's). Load the release exactly "
                                       "as it was signed, with its own .minisig.")
                            .arg(plan.fileName, id, plan.signatureName);
    } else if (!verdict.commentSigned) {
        check.state = SignatureState::BadComment;
        check.message = QStringLiteral("The global signature over the trusted comment does not "
                                       "match: the comment in %1 has been changed since key %2 "
                                       "signed it, so the signature cannot be trusted.")
                            .arg(plan.signatureName, id);
    } else {
        check.state = SignatureState::Valid;
        check.message = QStringLiteral("%1 is signed with trusted key %2: %3")
                            .arg(plan.fileName, id, *check.trustedComment);
    }
    return check;
}

SignatureCheck keysUnusable(const QString& problem) {
    SignatureCheck check;
    check.state = SignatureState::Unreadable;
    // refused() needs this set; without it, unusable keys would count as none configured and stop
    // nothing.
    check.keysConfigured = true;
    check.message = problem;
    return check;
}

std::optional<FirmwareSignature> recordedSignature(const SignatureCheck& check) {
    // Any state but Valid gives nothing, which keeps an unverified comment out of a record.
    if (!check.trusted()) {
        return std::nullopt;
    }
    return FirmwareSignature{check.keyId.value_or(QString()),
                             check.trustedComment.value_or(QString())};
}

QString trustedSignatureText(const FirmwareSignature& signature) {
    return QStringLiteral("signed with trusted key %1: %2")
        .arg(signature.keyId, signature.trustedComment);
}

QString signatureSummary(const SignatureCheck& check) {
    switch (check.state) {
    case SignatureState::Valid:
        // Valid is the one state recordedSignature() accepts, so the optional has a value here.
        return trustedSignatureText(*recordedSignature(check));
    case SignatureState::None:
        // planSignatureCheck() leaves the message empty in this case, so the words come from here.
        if (!check.keysConfigured) {
            return QStringLiteral("not signed");
        }
        break;
    case SignatureState::UnknownKey:
        if (!check.keysConfigured) {
            return QStringLiteral("signed with key %1 (not checked: no trusted keys)")
                .arg(*check.keyId);
        }
        break;
    default:
        break;
    }
    return check.message;
}

} // namespace tqx
