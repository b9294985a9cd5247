#include "load/device_text.h"

#include "load/link.h"

namespace tqx {

namespace {

// Far more than the limit, so that white space and escapes at the front still leave a whole
// text; a chatty device cannot make the capture grow without bound.
constexpr qsizetype kCaptureLimit = 4096;

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

} // namespace

QString deviceTextOf(const QByteArray& raw) {
    qsizetype begin = 0;
    qsizetype end = raw.size();
    while (begin < end && isWhite(raw.at(begin))) {
        ++begin;
    }
    while (end > begin && isWhite(raw.at(end - 1))) {
        --end;
    }
    QByteArray text;
    for (qsizetype i = begin; i < end; ++i) {
        const auto byte = quint8(raw.at(i));
        const bool plain = byte >= 0x20 && byte < 0x7F && byte != '\\';
        const qsizetype width = plain ? 1 : 4;
        if (text.size() + width > kDeviceTextLimit) {
            break;
        }
        if (plain) {
            text += char(byte);
        } else {
            text += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        }
    }
    while (text.endsWith(' ')) {
        text.chop(1); // the limit may cut just after a space
    }
    return QString::fromLatin1(text);
}

void DeviceTextCapture::take(const QByteArray& batch) {
    if (!closed_) {
        bytes_ += batch.left(kCaptureLimit - bytes_.size());
    }
}

void DeviceTextCapture::goAhead() {
    if (closed_) {
        return;
    }
    closed_ = true;
    // The go-ahead trigger ignores case, and so does finding where it began.
    const qsizetype at = bytes_.toLower().lastIndexOf(QByteArray(kGoAheadText).toLower());
    if (at >= 0) {
        bytes_.truncate(at);
    }
}

} // namespace tqx
