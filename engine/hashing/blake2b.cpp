/*
 * Computes a BLAKE2b-512 digest through OpenSSL's EVP interface: the constructor starts the
 * context, data is fed in pieces, and the first call for the result finishes it. Any OpenSSL
 * failure is thrown as std::bad_alloc.
 */
#include "hashing/blake2b.h"

#include <new>
#include <openssl/evp.h>

namespace tqx {

struct Blake2b::State {
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> context{EVP_MD_CTX_new()};
};

Blake2b::Blake2b() : state_(std::make_unique<State>()) {
    // Only a failed allocation makes either fail.
    if (!state_->context ||
        EVP_DigestInit_ex(state_->context.get(), EVP_blake2b512(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Blake2b::~Blake2b() = default;

void Blake2b::addData(QByteArrayView data) {
    if (!data.isEmpty() &&
        EVP_DigestUpdate(state_->context.get(), data.data(), size_t(data.size())) != 1) {
        throw std::bad_alloc();
    }
}

QByteArray Blake2b::result() {
    // The context can be finalised only once, so the digest is kept and later calls return the
    // same bytes.
    if (digest_.isEmpty()) {
        digest_.resize(kBytes);
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(state_->context.get(),
                               reinterpret_cast<unsigned char*>(digest_.data()), &size) != 1 ||
            size != kBytes) {
            // Cleared so that a later call cannot take the unfinished buffer for a digest.
            digest_.clear();
            throw std::bad_alloc();
        }
    }
    return digest_;
}

QByteArray Blake2b::hash(QByteArrayView data) {
    Blake2b blake;
    blake.addData(data);
    return blake.result();
}

} // namespace tqx
