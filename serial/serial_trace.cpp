#include "serial_trace.h"

#include <algorithm>

namespace tqx {

void TraceRing::reset(int capacity) {
    capacity_ = std::clamp(capacity, 0, kTraceSizeLimit);
    ring_ = QByteArray(capacity_ * 2, '\0');
    next_ = 0;
    count_ = 0;
}

void TraceRing::release() {
    reset(0);
}

void TraceRing::record(char direction, const char* data, qsizetype size) {
    if (capacity_ == 0) {
        return;
    }
    char* ring = ring_.data();
    for (qsizetype i = 0; i < size; ++i) {
        ring[next_ * 2] = direction;
        ring[next_ * 2 + 1] = data[i];
        next_ = next_ + 1 == capacity_ ? 0 : next_ + 1;
    }
    count_ = std::min(capacity_, count_ + size);
}

QByteArray TraceRing::entries() const {
    const qsizetype oldest = count_ < capacity_ ? 0 : next_;
    QByteArray out;
    out.reserve(count_ * 2);
    const qsizetype firstPart = std::min(count_, capacity_ - oldest);
    out.append(ring_.constData() + oldest * 2, firstPart * 2);
    out.append(ring_.constData(), (count_ - firstPart) * 2);
    return out;
}

QByteArray formatTrace(const QByteArray& entries) {
    constexpr int kLineWidth = 78;
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    char section = 0;
    int width = 0;
    for (qsizetype i = 0; i + 1 < entries.size(); i += 2) {
        const char direction = entries[i];
        const auto byte = static_cast<unsigned char>(entries[i + 1]);
        if (direction != section) {
            if (section != 0) {
                out.append("\r\n\r\n");
            }
            out.append(direction == kTraceSent ? "Transmit: \r\n" : "Receive: \r\n");
            section = direction;
            width = 0;
        }
        const bool plain = byte >= 33 && byte <= 126;
        const int itemWidth = plain ? 1 : 4;
        if (width + itemWidth > kLineWidth) {
            out.append("\r\n");
            width = 0;
        }
        width += itemWidth;
        if (plain) {
            out.append(char(byte));
        } else {
            const char item[] = {'[', kHex[byte >> 4], kHex[byte & 15], ']'};
            out.append(item, 4);
        }
    }
    return out;
}

} // namespace tqx
