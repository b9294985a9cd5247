// One JSON object of a single line, read member by member where it lies, without building a
// document. A station reads thousands of progress events; a QJsonDocument for each, with its
// allocations, was most of the work it did on them. Only the plain case is taken: printable
// ASCII, no nested object or array, no escaped key, no key twice. Anything else is refused, so
// that a full parser reads it and the answer never differs from one.
#pragma once

#include <QByteArrayView>
#include <array>
#include <optional>

namespace tqx::station {

class FlatJsonObject {
public:
    // Nullopt when the line is not such an object (or not JSON at all).
    static std::optional<FlatJsonObject> parse(QByteArrayView line);

    // The string member without its quotes; nullopt when absent, not a string, or escaped.
    std::optional<QByteArrayView> plainString(QByteArrayView key) const;
    // The number member written as an integer (no fraction or exponent) that fits 64 bits;
    // nullopt otherwise.
    std::optional<qint64> integer(QByteArrayView key) const;

private:
    static constexpr int kMaxMembers = 16; // a progress event has eight

    struct Member {
        QByteArrayView key;   // without its quotes
        QByteArrayView value; // as written
    };
    const Member* find(QByteArrayView key) const;

    std::array<Member, kMaxMembers> members_{};
    int count_ = 0;
};

} // namespace tqx::station
