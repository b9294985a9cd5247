/*
 * Runs a thread that holds a connection open and emits the product's whole release list when a
 * notification names the product. run opens the connection, leaves it to follow until that
 * returns, then pauses and tries again. Both the pause and the wait for notifications go through
 * waitFor, whose eventfd lets the destructor end them at once.
 */
#include "release_watch.h"

#include "pg_connection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr int kFirstBackoffMs = 1000;

} // namespace

ReleaseWatch::ReleaseWatch(QString product, QString conninfo, QObject* parent)
    : QObject(parent), product_(std::move(product)), conninfo_(std::move(conninfo)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), db_(std::make_unique<PgConnection>()) {
    qRegisterMetaType<ReleaseNews>();
}

ReleaseWatch::~ReleaseWatch() {
    // The flag is set before the wake-up, so the woken thread finds it; wake_ is closed after the
    // join, as the thread polls it until then.
    stopping_ = true;
    if (wake_ >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    db_->shutDown(); // a connect or a statement under way ends at once
    if (thread_.joinable()) {
        thread_.join();
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

void ReleaseWatch::start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

bool ReleaseWatch::waitFor(int fd, int ms) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
    // A timeout, a stop and a signal all give false. Any event on fd counts, a hang-up too, so
    // that takeNotifications gets to find a lost connection.
    return !stopping_ && n > 0 && fds[1].revents != 0;
}

void ReleaseWatch::run() {
    int backoff = kFirstBackoffMs;
    while (!stopping_) {
        QString problem = db_->open(conninfo_);
        if (problem.isEmpty()) {
            backoff = kFirstBackoffMs;
            problem = follow(*db_);
        } else {
            problem = db_->openFailureText(problem);
        }
        db_->close();
        if (stopping_) {
            return;
        }
        // read has told its own problem already and follow returns that same text, so it is not
        // told twice.
        if (problem != toldProblem_) {
            toldProblem_ = problem;
            emit news(ReleaseNews{{}, problem});
        }
        waitFor(-1, backoff);
        // A limit below the first pause acts as 1000 ms: with 200 set, min(2000, max(200, 1000))
        // is 1000.
        backoff = std::min(backoff * 2, std::max(maxBackoffMs_, kFirstBackoffMs));
    }
}

QString ReleaseWatch::follow(PgConnection& db) {
    // Listening before the first read: nothing published in between goes unheard.
    if (const PgResult listen = db.exec("LISTEN tqxload_releases"); !listen.ok()) {
        return listen.errorText();
    }
    if (!read(db)) {
        return toldProblem_;
    }
    while (!stopping_) {
        if (!waitFor(db.socket(), -1)) {
            continue; // stopping, or a signal
        }
        QList<QByteArray> payloads;
        if (!db.takeNotifications(payloads)) {
            return QStringLiteral("the connection to the central record was lost");
        }
        // One read serves however many payloads came, as it fetches the whole list; a payload that
        // is not JSON yields an empty product name.
        const bool ours = std::any_of(payloads.cbegin(), payloads.cend(), [this](const auto& p) {
            return QJsonDocument::fromJson(p).object().value(QLatin1String("product")).toString() ==
                   product_;
        });
        if (ours && !read(db)) {
            return toldProblem_;
        }
    }
    return {};
}

bool ReleaseWatch::read(PgConnection& db) {
    ReleaseList list = listReleases(db, product_);
    if (!list.problem.isEmpty()) {
        toldProblem_ =
            QStringLiteral("the releases of %1 cannot be read (%2)").arg(product_, list.problem);
        emit news(ReleaseNews{{}, toldProblem_});
        return false;
    }
    toldProblem_.clear();
    emit news(ReleaseNews{std::move(list.releases), {}});
    return true;
}

} // namespace tqx
