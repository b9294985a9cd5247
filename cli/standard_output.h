// Standard output whose reader may go away mid-load, as when the station that runs this loader
// is killed. Writing to a pipe nobody reads would end the process with SIGPIPE and lose the
// load's record and trace, and leave the device half-written. So broken pipes are ignored; the
// first write that fails, or a look once a second that finds the pipe's reader gone, marks the
// output lost; nothing more is written to it, and the load runs on to its own end.
#pragma once

#include <QByteArrayView>
#include <QTimer>
#include <functional>

namespace tqx::cli {

class StandardOutput {
public:
    // Broken pipes become failed writes for the whole process (stderr too).
    static void ignoreBrokenPipes();
    // Writes and flushes the bytes; false, writing nothing, once the output is lost.
    static bool write(QByteArrayView bytes);
    static bool lost();
    // Called once, when the output is found lost (from write() or from the watch).
    static void onLost(std::function<void()> handler);
};

// Looks once a second, while it lives and the event loop runs, whether the reader of a pipe or
// socket on stdout has gone, so that a loader with nothing to say learns it too.
class StandardOutputWatch {
public:
    StandardOutputWatch();

private:
    QTimer timer_;
};

} // namespace tqx::cli
