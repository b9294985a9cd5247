// The firmware check as the command line tells it: the summary and the problems in words on
// a stream, or as the JSON "file" event.
#pragma once

#include "firmware/firmware_check.h"
#include "firmware/signature_check.h"

#include <QJsonObject>
#include <QString>
#include <cstdio>

namespace tqx::cli {

// Problems printed word for word; the rest are counted.
inline constexpr int kProblemsShown = 20;

// {"event":"file", "path", "format", "records", "data_bytes", "lowest", "highest", "start",
//  "line_ends", "size", "sha256", "problem_count", "problems": [the first kProblemsShown],
//  "signature": {"state", "key_id", "trusted_comment", "trusted", "message"}}
QJsonObject fileEvent(const QString& path, const FirmwareCheck& check,
                      const std::optional<SignatureCheck>& signature = std::nullopt);

// For a file refused on its signature alone, which was therefore not read:
// {"event":"file", "path", "read": false, "signature": {...}}
QJsonObject unreadFileEvent(const QString& path, const SignatureCheck& signature);

// "<path>: signed with trusted key ...", or nothing when there is no news: no signature and
// no trusted keys.
std::optional<QString> signatureLine(const QString& path, const SignatureCheck& signature);

// "<path>: <summary>"
QString summaryLine(const QString& path, const FirmwareCheck& check);

// The first kProblemsShown problems, one per line, then how many more there are.
QStringList problemLines(const FirmwareCheck& check);

} // namespace tqx::cli
