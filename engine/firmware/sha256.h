// SHA-256 of a stream of bytes, through OpenSSL's libcrypto: it uses the processor's SHA
// instructions where there are any, about ten times the speed of Qt's own hash, which a
// check of a large file feels.
#pragma once

#include <QByteArray>
#include <memory>

struct evp_md_ctx_st;

namespace tqx {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qint64 size);
    // The digest of everything added (32 raw bytes). Ends the hash: add nothing after it.
    QByteArray result();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
    QByteArray digest_;
};

} // namespace tqx
