/*
 * Turns a finished firmware check and signature check into what the command line gives out: a JSON
 * object for programs, or text for people. The event and the problem lines cut the problem list at
 * the same limit and work with the full count as well, so a reader can tell that some were left
 * out. Nothing here prints or keeps state; the functions return values and leave the output to
 * their caller.
 */
#include "firmware_report.h"

#include <QJsonArray>

namespace tqx::cli {

namespace {

// A missing address becomes JSON null, so the key stays in the event and address 0 cannot be taken
// for no address.
QJsonValue addressValue(const std::optional<quint64>& address) {
    return address ? QJsonValue(addressText(*address)) : QJsonValue();
}

QJsonValue optionalText(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue();
}

QJsonObject signatureObject(const SignatureCheck& s) {
    return {{"state", signatureStateName(s.state)},
            {"key_id", optionalText(s.keyId)},
            {"trusted_comment", optionalText(s.trustedComment)},
            {"trusted", s.trusted()},
            {"message", s.message}};
}

} // namespace

QJsonObject fileEvent(const QString& path, const FirmwareCheck& check,
                      const std::optional<SignatureCheck>& signature) {
    const FirmwareSummary& s = check.summary;
    QJsonArray problems;
    for (const FirmwareProblem& p : check.problems.mid(0, kProblemsShown)) {
        problems.append(p.message());
    }
    QJsonObject event{{"event", "file"},
                      {"path", path},
                      {"format", formatName(s.format)},
                      {"lines", s.lines},
                      {"records", s.records},
                      {"data_bytes", s.dataBytes},
                      {"lowest", addressValue(s.lowest)},
                      {"highest", addressValue(s.highest)},
                      {"start", addressValue(s.start)},
                      {"line_ends", s.lineEnds()},
                      {"size", s.size},
                      {"sha256", s.sha256Hex()},
                      {"problem_count", check.problemCount},
                      {"problems", problems}};
    // Without a signature argument the key is left out altogether, unlike key_id and
    // trusted_comment, which stay as null.
    if (signature) {
        event.insert(QLatin1String("signature"), signatureObject(*signature));
    }
    return event;
}

QJsonObject unreadFileEvent(const QString& path, const SignatureCheck& signature) {
    return QJsonObject{{"event", "file"},
                       {"path", path},
                       {"read", false},
                       {"signature", signatureObject(signature)}};
}

std::optional<QString> signatureLine(const QString& path, const SignatureCheck& signature) {
    if (!signature.news()) {
        return std::nullopt;
    }
    // One arg() call fills both places in a single pass, so a "%2" inside the path is kept as it
    // is.
    return QStringLiteral("%1: %2").arg(path, signatureSummary(signature));
}

QString summaryLine(const QString& path, const FirmwareCheck& check) {
    return QStringLiteral("%1: %2").arg(path, summaryText(check.summary));
}

QStringList problemLines(const FirmwareCheck& check) {
    QStringList lines;
    for (const FirmwareProblem& p : check.problems.mid(0, kProblemsShown)) {
        lines << p.message();
    }
    // With 23 problems and a limit of 20 the last line reads "... and 3 more problems (23 in
    // all)"; with 5 it reads "5 problems in all"; a single problem gets no count.
    if (check.problemCount > kProblemsShown) {
        const qint64 more = check.problemCount - kProblemsShown;
        lines << QStringLiteral("... and %1 more problem%2 (%3 in all)")
                     .arg(more)
                     .arg(more == 1 ? "" : "s")
                     .arg(check.problemCount);
    } else if (check.problemCount > 1) {
        lines << QStringLiteral("%1 problems in all").arg(check.problemCount);
    }
    return lines;
}

} // namespace tqx::cli
