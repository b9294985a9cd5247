// Room hashing/: the digests every program takes, over well-kept libraries. Includes nothing
// of the other rooms.

// SHA-256 of a stream of bytes, over Nettle (whose build picks the processor's SHA
// instructions where there are any). The one SHA-256 of every program: firmware identity,
// the shipper's position, the tests.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

namespace tqx {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qint64 size);
    void addData(QByteArrayView data) { addData(data.data(), data.size()); }
    // The digest of everything added (32 raw bytes). Ends the hash: add nothing after it.
    QByteArray result();

    // The digest of one piece of bytes, raw.
    static QByteArray hash(QByteArrayView data);

private:
    struct State;
    std::unique_ptr<State> state_;
    QByteArray digest_;
};

} // namespace tqx
