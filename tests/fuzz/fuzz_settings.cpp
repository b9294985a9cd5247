// The settings file's reader and writer on arbitrary files: a write either refuses and leaves
// the file as it was, or the value reads back exactly and every other key reads as before.
#include "settings/settings_error.h"
#include "settings/settings_store.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using tqx::SettingsStore;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        abort();
    }
}

struct Entry {
    QByteArray section;
    QByteArray key;
};

// Every (section, key) named in the file, found as a person would read it; readText decides
// what each one holds.
QList<Entry> namedKeys(const QByteArray& file) {
    QList<Entry> entries;
    QByteArray section;
    for (QByteArray line : file.split('\n')) {
        line = line.trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            section = line.mid(1, line.size() - 2).trimmed();
        } else if (const qsizetype eq = line.indexOf('='); eq > 0) {
            entries.append({section, line.left(eq).trimmed()});
        }
    }
    return entries;
}

bool sameName(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // Files in memory where there is such a place: every write is synced.
    static const QString base = QDir(QStringLiteral("/dev/shm")).exists()
                                    ? QStringLiteral("/dev/shm/tqx-fuzz-XXXXXX")
                                    : QDir::tempPath() + QStringLiteral("/tqx-fuzz-XXXXXX");
    static QTemporaryDir dir(base);
    const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));

    FuzzedDataProvider in(bytes, size);
    const std::string section = in.ConsumeRandomLengthString(24);
    const std::string key = in.ConsumeRandomLengthString(24);
    const std::string value = in.ConsumeRandomLengthString(tqx::kSettingsValueLimit - 2);
    const std::string file = in.ConsumeRemainingBytesAsString();
    const QByteArray original(file.data(), qsizetype(file.size()));
    writeBytes(path, original);

    SettingsStore store(path);
    const QByteArray s(section.data(), qsizetype(section.size()));
    const QByteArray k(key.data(), qsizetype(key.size()));
    const QByteArray v(value.data(), qsizetype(value.size()));

    QList<Entry> others;
    QList<QByteArray> before;
    for (const Entry& e : namedKeys(original)) {
        if (!(sameName(e.section, s.trimmed()) && sameName(e.key, k.trimmed()))) {
            others.append(e);
            before.append(store.readText(e.section, e.key, "<none>"));
        }
    }

    try {
        store.writeText(s, k, v);
    } catch (const tqx::SettingsError&) {
        if (fileBytes(path) != original) {
            abort(); // a refused write changed the file
        }
        return 0;
    }
    if (store.readText(s, k, "<none>") != v) {
        abort(); // the value does not read back as written
    }
    for (qsizetype i = 0; i < others.size(); ++i) {
        if (store.readText(others[i].section, others[i].key, "<none>") != before[i]) {
            abort(); // another key changed
        }
    }
    return 0;
}
