// A load log line as the shipper and the report read it, on arbitrary bytes: no crash, and a
// line accepted as a record yields columns that are one JSON object holding every column,
// the record among them as an object, with the same host and outcome the report counts.
#include "record/load_row.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

using namespace tqx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray line(reinterpret_cast<const char*>(data), qsizetype(size));
    const ParsedLoadLine parsed = parseLoadLine(line);
    if (parsed.ok != parsed.problem.isEmpty()) {
        abort(); // accepted with a reason, or refused without one
    }
    if (!parsed.ok) {
        return 0;
    }
    QJsonParseError error{};
    const QJsonDocument columns = QJsonDocument::fromJson(parsed.row.columns, &error);
    if (error.error != QJsonParseError::NoError || !columns.isObject()) {
        abort(); // the writer produced something that is not JSON
    }
    const QJsonObject c = columns.object();
    if (c.size() != 27 || !c.value(QLatin1String("record")).isObject() ||
        c.value(QLatin1String("outcome")).toString() != parsed.row.outcome ||
        c.value(QLatin1String("host")).toString() != parsed.row.host ||
        c.value(QLatin1String("id")).toString() != parsed.row.id.toString(QUuid::WithoutBraces)) {
        abort();
    }
    return 0;
}
