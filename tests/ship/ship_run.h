// What the shipper's tests share: records as the loaders write them, and a run of
// tqxload-ship with what it said.
#pragma once

#include "record/load_log.h"

#include <QString>
#include <QStringList>

// A load record, the nth of a bench's day; every seventh one timed out.
tqx::LoadRecord makeRecord(int n);

// Appends records first..first+count-1 through the log writer the loaders use; their ids
// (none when the log could not be written).
QStringList appendRecords(const QString& log, int first, int count);

struct Run {
    int exit = -1;
    QString out;
    QString err;
};

Run ship(const QStringList& args, int timeoutMs = 120000);

class PgServer;

// A database of its own for one test (t1, t2, ... after the prefix), or empty.
QString freshDatabase(const PgServer& server, const QString& prefix);
int loadsIn(const PgServer& server, const QString& db);
// Every id once and nothing else: the key makes a duplicate impossible, so "all there and
// only those" is the check.
bool allThere(const PgServer& server, const QString& db, const QStringList& ids);
