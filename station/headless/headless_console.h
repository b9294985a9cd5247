// Where the headless station prints its lines. Its readers may go away while it runs: a pipe
// into `head -1`, a terminal that hung up. Neither may stop the station, so broken pipes are
// ignored for the whole process, a stream that fails a write is given up once and written to
// no more, and the other stream, while it still works, says so once. Loading and recording go
// on either way: the load log holds every result.
#pragma once

#include <QString>

namespace tqx::station {

class HeadlessConsole {
public:
    // Broken pipes become failed writes for the whole process.
    static void ignoreBrokenPipes();

    // logPath: named in the notice when a stream is given up.
    explicit HeadlessConsole(QString logPath) : logPath_(std::move(logPath)) {}

    void out(const QString& line); // a result, the summary
    void err(const QString& line); // a problem
    bool outLost() const { return outLost_; }
    bool errLost() const { return errLost_; }

private:
    bool write(bool toOut, const QString& line);
    void giveUp(bool outStream, int error);

    QString logPath_;
    bool outLost_ = false;
    bool errLost_ = false;
};

} // namespace tqx::station
