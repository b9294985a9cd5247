/*
 * Drives the minisign program to make key pairs and sign files. makeKeyPair() and sign() each
 * build an argument list and pass it to run(), which reduces the outcome to true or false and logs
 * the reason for a failure. After making a pair, the key's id is read back from the public key
 * file, so tests can compare it with reported ids.
 */
#include "minisign_tool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtDebug>

namespace minisign_tool {

namespace {

bool run(const QStringList& args) {
    QProcess minisign;
    minisign.setStandardInputFile(QProcess::nullDevice());
    minisign.start(QStringLiteral("minisign"), args);
    // A program that could not be started also makes waitForFinished() return false, so a missing
    // minisign ends here too.
    if (!minisign.waitForFinished(30000) || minisign.exitStatus() != QProcess::NormalExit ||
        minisign.exitCode() != 0) {
        qWarning() << "minisign" << args << "failed:" << minisign.errorString()
                   << minisign.readAllStandardError();
        return false;
    }
    return true;
}

} // namespace

std::optional<KeyPair> makeKeyPair(const QString& folder, const QString& name) {
    KeyPair pair{QDir(folder).filePath(name + QStringLiteral(".pub")),
                 QDir(folder).filePath(name + QStringLiteral(".key")),
                 {}};
    // -W asks for no password, which the null standard input could not supply; -f replaces
    // existing key files.
    if (!run({"-G", "-f", "-W", "-p", pair.publicKeyFile, "-s", pair.secretKeyFile})) {
        return std::nullopt;
    }
    QFile pub(pair.publicKeyFile);
    if (!pub.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The id is at the end of the file's first line; an id printed as 12AB would become
    // 00000000000012AB.
    const QRegularExpressionMatch id =
        QRegularExpression(QStringLiteral("public key ([0-9A-F]{1,16})\\s*$"))
            .match(QString::fromLatin1(pub.readLine()));
    if (!id.hasMatch()) {
        return std::nullopt;
    }
    // minisign leaves leading zeros off; ours are always 16 digits.
    pair.id = id.captured(1).rightJustified(16, QLatin1Char('0'));
    return pair;
}

bool sign(const KeyPair& key, const QString& file, const QString& trustedComment, Kind kind,
          const QString& signatureFile) {
    QStringList args{"-S", "-s", key.secretKeyFile, "-m", file, "-t", trustedComment};
    if (kind == Kind::Legacy) {
        args << "-l";
    }
    if (!signatureFile.isEmpty()) {
        args << "-x" << signatureFile;
    }
    return run(args);
}

} // namespace minisign_tool
