// Follows one product's releases in the central record for a station: LISTENs on the channel
// every publish and recall is told on, and reads the product's releases once connected and
// again at each word about that product. libpq blocks, so the watch runs in a thread of its
// own and an unreachable database never holds the window; its news arrives on the thread
// that made the object. A lost connection is tried again after 1 s, doubling up to 30 s.
//
// The connection string is never told: it may name a host and a role the floor need not see.
#pragma once

#include "release_store.h"

#include <QObject>
#include <atomic>
#include <thread>

namespace tqx {

struct ReleaseNews {
    QList<ReleaseListing> releases; // the product's, newest first
    QString problem;                // the database cannot be reached or read; releases empty
};

class ReleaseWatch : public QObject {
    Q_OBJECT
public:
    ReleaseWatch(QString product, QString conninfo, QObject* parent = nullptr);
    ~ReleaseWatch() override; // stops the thread, also in the middle of a connect

    void start();
    // The longest wait between tries (tests shorten it).
    void setMaxBackoff(int ms) { maxBackoffMs_ = ms; }

signals:
    // What the database says once connected and after each publish or recall of the product;
    // or why it cannot say, once per problem.
    void news(const tqx::ReleaseNews& news);

private:
    void run();
    // Follows one connection until it is lost or the watch stops; the problem, or empty.
    QString follow(PgConnection& db);
    bool read(PgConnection& db);
    // Waits up to ms (or for ever, -1) for fd to be readable or the watch to stop.
    bool waitFor(int fd, int ms);

    QString product_;
    QString conninfo_;
    int maxBackoffMs_ = 30000;
    int wake_ = -1; // eventfd: written once to stop
    std::atomic<bool> stopping_ = false;
    std::unique_ptr<PgConnection> db_;
    QString toldProblem_;
    std::thread thread_;
};

} // namespace tqx

Q_DECLARE_METATYPE(tqx::ReleaseNews)
