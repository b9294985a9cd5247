#include "firmware/signature_check.h"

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

namespace {

// Shown on terminals and in records: an unverified comment must not steer either.
QString printableComment(const QByteArray& comment) {
    QByteArray shown;
    for (const char c : comment) {
        const auto u = quint8(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            shown += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        } else {
            shown += c;
        }
    }
    return QString::fromUtf8(shown);
}

} // namespace

SignatureCheck checkFirmwareSignature(const QByteArray& path, const TrustedKeys& keys,
                                      const QByteArray& checkedSha256) {
    SignatureCheck check;
    check.keysConfigured = !keys.isEmpty();
    const QByteArray sigPath = path + kSignatureSuffix;
    const QString sigName = QFile::decodeName(sigPath);
    const QString fileName = QFile::decodeName(path);

    struct stat st {};
    if (::lstat(sigPath.constData(), &st) != 0 && errno == ENOENT) {
        check.state = SignatureState::None;
        if (check.keysConfigured) {
            check.message = QStringLiteral("%1 is not signed: there is no %2. Only firmware "
                                           "signed with a trusted key is loaded here; get the "
                                           "release's signature file with it.")
                                .arg(fileName, sigName);
        }
        return check;
    }
    QString error;
    const std::optional<QByteArray> text = readSmallFile(sigPath, kMinisignFileLimit, error);
    const MinisignParse<MinisignSignature> parsed =
        text ? parseMinisignSignature(*text) : MinisignParse<MinisignSignature>{};
    if (!parsed.value) {
        check.state = SignatureState::Unreadable;
        check.message = QStringLiteral("The signature file %1 cannot be used: %2.")
                            .arg(sigName, text ? parsed.error : error);
        return check;
    }
    const MinisignSignature& sig = *parsed.value;
    const QString id = keyIdText(sig.keyId);
    check.keyId = id;
    check.trustedComment = printableComment(sig.trustedComment);

    const TrustedKey* key = keys.find(sig.keyId);
    if (key == nullptr) {
        check.state = SignatureState::UnknownKey;
        check.message =
            check.keysConfigured
                ? QStringLiteral("%1 is signed with key %2, which is not a trusted key here "
                                 "(trusted: %3). Load a release signed with a trusted key.")
                      .arg(fileName, id, keys.idList())
                : QStringLiteral("%1 is signed with key %2 (not checked: no trusted keys are "
                                 "configured).")
                      .arg(fileName, id);
        return check;
    }
    if (!trustedCommentSigned(sig, key->key)) {
        check.state = SignatureState::BadComment;
        check.message = QStringLiteral("The trusted comment in %1 has been changed since key %2 "
                                       "signed it, so the signature cannot be trusted.")
                            .arg(sigName, id);
        return check;
    }
    const FileVerification verified = verifyFileSignature(path, sig, key->key);
    check.sha256 = verified.sha256;
    if (!verified.error.isEmpty()) {
        check.state = SignatureState::Unreadable;
        check.message = QStringLiteral("The signature of %1 cannot be checked: %2.")
                            .arg(fileName, verified.error);
    } else if (!checkedSha256.isEmpty() && verified.sha256 != checkedSha256) {
        check.state = SignatureState::Unreadable;
        check.message = QStringLiteral("%1 changed while it was checked; nothing was sent. Load "
                                       "it again once nothing is writing it.")
                            .arg(fileName);
    } else if (!verified.signedByKey) {
        check.state = SignatureState::BadSignature;
        check.message = QStringLiteral("The signature %1 does not match the file: %2 was changed "
                                       "after key %3 signed it, or the signature is another "
                                       "file's. Load the release exactly as it was signed.")
                            .arg(sigName, fileName, id);
    } else {
        check.state = SignatureState::Valid;
        check.message = QStringLiteral("%1 is signed with trusted key %2: %3")
                            .arg(fileName, id, *check.trustedComment);
    }
    return check;
}

SignatureCheck keysUnusable(const QString& problem) {
    SignatureCheck check;
    check.state = SignatureState::Unreadable;
    check.keysConfigured = true;
    check.message = problem;
    return check;
}

std::optional<FirmwareSignature> recordedSignature(const SignatureCheck& check) {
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
        return trustedSignatureText(*recordedSignature(check));
    case SignatureState::None:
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
