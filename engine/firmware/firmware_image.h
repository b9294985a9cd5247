// A private copy of the firmware, made while the file is checked, from which the load sends.
//
// It is an unnamed file (O_TMPFILE) in a folder of the user's own, so that nobody can open it
// by a name, swap it or rewrite it between the check and the last line sent, and so that a
// large file costs disk rather than memory. It is gone when the object is.
#pragma once

#include "firmware/file_error.h"

#include <QByteArrayView>
#include <QString>

namespace tqx {

// The copy could not be made or written: the firmware itself was read well.
class FirmwareCopyError : public FileError {
public:
    using FileError::FileError;
};

class FirmwareImage {
public:
    // An empty copy in folder (made 0700 when missing). Throws FirmwareCopyError saying why it cannot
    // be made, in words that name the folder.
    static FirmwareImage createIn(const QString& folder);

    FirmwareImage() = default;
    ~FirmwareImage();
    FirmwareImage(FirmwareImage&& other) noexcept;
    FirmwareImage& operator=(FirmwareImage&& other) noexcept;
    FirmwareImage(const FirmwareImage&) = delete;
    FirmwareImage& operator=(const FirmwareImage&) = delete;

    bool isValid() const { return fd_ >= 0; }
    qint64 size() const { return size_; }

    // Appends bytes. Throws FirmwareCopyError when the folder's disk is full or failing.
    void append(QByteArrayView bytes);
    // Up to max bytes from offset; 0 at the end. Throws FileError on a read error.
    qint64 readAt(qint64 offset, char* buffer, qint64 max) const;

private:
    FirmwareImage(int fd, QString folder) : fd_(fd), folder_(std::move(folder)) {}
    int fd_ = -1;
    qint64 size_ = 0;
    QString folder_;
};

// Reads an image from the start, for a line reader.
class FirmwareImageReader {
public:
    explicit FirmwareImageReader(const FirmwareImage& image) : image_(image) {}
    qint64 read(char* buffer, qint64 max) {
        const qint64 got = image_.readAt(offset_, buffer, max);
        offset_ += got;
        return got;
    }

private:
    const FirmwareImage& image_;
    qint64 offset_ = 0;
};

} // namespace tqx
