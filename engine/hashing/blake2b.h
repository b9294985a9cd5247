// BLAKE2b-512 of a stream of bytes, the digest a prehashed minisign signature covers. Over
// OpenSSL's libcrypto rather than libsodium's: on processors with wide vector units
// libsodium's vectorised BLAKE2b measured at half the speed of OpenSSL's, and the firmware's
// hash is what a signed check waits for.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

namespace tqx {

class Blake2b {
public:
    static constexpr int kBytes = 64;

    Blake2b();
    ~Blake2b();
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    void addData(QByteArrayView data);
    // The digest of everything added (64 raw bytes). Ends the hash: add nothing after it.
    QByteArray result();

    static QByteArray hash(QByteArrayView data);

private:
    struct State;
    std::unique_ptr<State> state_;
    QByteArray digest_;
};

} // namespace tqx
