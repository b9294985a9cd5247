// A pipe for a child's standard output that is read when its owner chooses, never on its own.
// A QProcess channel wakes the event loop for every write of the child and keeps its pipe in
// every poll of the loop; with dozens of loaders that polling was most of the station's CPU.
// This pipe is in no poll at all: the station reads all its loaders' pipes together on one
// timer, and reads the rest when a child has ended.
#pragma once

#include <QByteArray>
#include <QString>

namespace tqx::station {

class ChildOutputPipe {
public:
    ChildOutputPipe(); // see error() for whether it opened
    ~ChildOutputPipe();
    ChildOutputPipe(const ChildOutputPipe&) = delete;
    ChildOutputPipe& operator=(const ChildOutputPipe&) = delete;

    // Why the pipe could not be made; empty when it was.
    const QString& error() const { return error_; }

    // The end the child writes to, for the child's standard output between fork and exec; -1
    // once closed. Both ends close on exec in every other child.
    int writeEnd() const { return write_; }
    // The child holds its own copy once started: without the parent's, the pipe's end is the
    // child's end.
    void closeWriteEnd();

    // The end this side reads, for a poll of many pipes at once; -1 when none was made.
    int readEnd() const { return read_; }

    // Appends whatever the child has written since to `to`; never waits.
    void readAvailable(QByteArray& to);

private:
    int read_ = -1;
    int write_ = -1;
    QString error_;
};

} // namespace tqx::station
