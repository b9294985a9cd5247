// The station's flat event-line reader against Qt's JSON parser: whatever line it takes, the
// parser takes too and reads every plain string and integer the same.
#include "run/flat_json_object.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>

using tqx::station::FlatJsonObject;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray line(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<FlatJsonObject> flat = FlatJsonObject::parse(line);
    if (!flat) {
        return 0; // left to the parser, which is always right
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        abort(); // taken, but not JSON
    }
    const QJsonObject parsed = document.object();
    for (const QString& key : parsed.keys()) {
        const QByteArray name = key.toLatin1();
        const QJsonValue value = parsed.value(key);
        if (const auto plain = flat->plainString(name);
            plain && (!value.isString() || plain->toByteArray() != value.toString().toLatin1())) {
            abort();
        }
        if (const auto number = flat->integer(name);
            number && (!value.isDouble() || *number != value.toInteger())) {
            abort();
        }
    }
    return 0;
}
