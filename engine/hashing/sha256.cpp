#include "hashing/sha256.h"

#include <nettle/sha2.h>

namespace tqx {

struct Sha256::State {
    sha256_ctx context{};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    sha256_init(&state_->context);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::addData(const char* data, qint64 size) {
    // Nettle takes a size_t; pieces beyond it do not occur, but are fed in parts all the same.
    while (size > 0) {
        const size_t piece = size_t(qMin<qint64>(size, qint64(1) << 30));
        sha256_update(&state_->context, piece, reinterpret_cast<const uint8_t*>(data));
        data += piece;
        size -= qint64(piece);
    }
}

QByteArray Sha256::result() {
    if (digest_.isEmpty()) {
        digest_.resize(SHA256_DIGEST_SIZE);
        sha256_digest(&state_->context, SHA256_DIGEST_SIZE,
                      reinterpret_cast<uint8_t*>(digest_.data()));
    }
    return digest_;
}

QByteArray Sha256::hash(QByteArrayView data) {
    Sha256 sha;
    sha.addData(data);
    return sha.result();
}

} // namespace tqx
