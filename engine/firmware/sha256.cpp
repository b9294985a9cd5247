#include "firmware/sha256.h"

#include <new>
#include <openssl/evp.h>

namespace tqx {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc(); // libcrypto fails here only when memory is out
    }
}

Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qint64 size) {
    if (size > 0 && digest_.isEmpty()) {
        EVP_DigestUpdate(context_.get(), data, size_t(size));
    }
}

QByteArray Sha256::result() {
    if (digest_.isEmpty()) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), md, &length);
        digest_ = QByteArray(reinterpret_cast<const char*>(md), qsizetype(length));
    }
    return digest_;
}

} // namespace tqx
