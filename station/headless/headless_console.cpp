/*
 * Prints lines to stdout and stderr and stops using a stream at its first failed write. out() and
 * err() skip a stream already given up; otherwise write() tries it, and a failure goes to
 * giveUp(), which puts a notice on the other stream through write() again.
 */
#include "headless/headless_console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace tqx::station {

void HeadlessConsole::ignoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

bool HeadlessConsole::write(bool toOut, const QString& line) {
    FILE* to = toOut ? stdout : stderr;
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    // Cleared first, so that a failure that sets no errno is not explained by an older error;
    // giveUp() then says "write failed".
    errno = 0;
    const bool written =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to) == size_t(bytes.size()) &&
        std::fflush(to) == 0;
    if (!written) {
        const int error = errno;
        // What stdio still holds would only fail again at exit.
        std::clearerr(to);
        giveUp(toOut, error);
    }
    return written;
}

void HeadlessConsole::giveUp(bool outStream, int error) {
    (outStream ? outLost_ : errLost_) = true;
    const QString reason =
        error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("write failed");
    const QString notice =
        QStringLiteral("tqxload-station: standard %1 cannot be written (%2); "
                       "loading goes on, and every result is recorded in %3.")
            .arg(outStream ? QStringLiteral("output") : QStringLiteral("error"), reason, logPath_);
    // The lost flag is already set here, so if the notice fails too, the nested giveUp() finds
    // both streams lost and the calls end there.
    if (outStream && !errLost_) {
        write(false, notice);
    } else if (!outStream && !outLost_) {
        write(true, notice);
    }
}

void HeadlessConsole::out(const QString& line) {
    if (!outLost_) {
        write(true, line);
    }
}

void HeadlessConsole::err(const QString& line) {
    if (!errLost_) {
        write(false, line);
    }
}

} // namespace tqx::station
