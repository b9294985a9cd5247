/*
 * Hashes data that arrives in pieces of any size. addData() passes whole 64-byte blocks to the
 * chosen compression function and holds back the rest in pending_; result() pads that rest,
 * compresses it and writes the state out as the digest. Either compression function can stand
 * behind compress_, so both must leave the same state for the same blocks. Once digest_ is filled,
 * later data is ignored and result() returns the same bytes.
 */
#include "firmware/sha256.h"

#include "firmware/sha256_rounds.h"

#include <algorithm>
#include <cstring>

namespace tqx {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: at 0 the left shift would be by 32, which C++ leaves undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Each byte is widened before its shift, as a promoted int could overflow at 24. Bytes 61 62 63 80
// give 0x61626380 whatever the machine's byte order.
std::uint32_t loadBigEndian(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

void compressPortable(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            w[t] = loadBigEndian(blocks + 4 * t);
        }
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + ch + kSha256RoundConstants[t] + w[t];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + s0 + maj;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace

Sha256::Compress Sha256::portableCompress() {
    return compressPortable;
}

Sha256::Sha256() : Sha256(instructionCompress()) {
    // instructionCompress() may give nullptr, so the fallback is put in here; the other
    // constructor takes its argument as it is and needs a real function.
    if (!compress_) {
        compress_ = portableCompress();
    }
}

Sha256::Sha256(Compress compress) : compress_(compress), state_(kInitialState) {}

void Sha256::addData(const char* data, qint64 size) {
    if (size <= 0 || !digest_.isEmpty()) {
        return;
    }
    auto bytes = reinterpret_cast<const unsigned char*>(data);
    auto left = std::size_t(size);
    length_ += left;
    // Held-back bytes come earlier in the stream, so their block is completed first. With 60
    // pending and 10 added, 4 fill the block, it is compressed and 6 go on.
    if (pendingSize_ > 0) {
        const std::size_t take = std::min(left, pending_.size() - pendingSize_);
        std::memcpy(pending_.data() + pendingSize_, bytes, take);
        pendingSize_ += take;
        bytes += take;
        left -= take;
        if (pendingSize_ < pending_.size()) {
            return;
        }
        compress_(state_.data(), pending_.data(), 1);
        pendingSize_ = 0;
    }
    const std::size_t whole = left / 64;
    if (whole > 0) {
        compress_(state_.data(), bytes, whole);
        bytes += whole * 64;
        left -= whole * 64;
    }
    // pending_ is used up by now, so the rest starts at its front: 200 bytes into a new hash are 3
    // blocks and 8 left over.
    std::memcpy(pending_.data(), bytes, left);
    pendingSize_ = left;
}

QByteArray Sha256::result() {
    if (!digest_.isEmpty()) {
        return digest_;
    }
    // The padding: 0x80, zeros, and the length in bits as eight big-endian bytes, to a whole
    // block or two.
    const std::uint64_t bits = length_ * 8;
    std::array<unsigned char, 128> tail{};
    std::memcpy(tail.data(), pending_.data(), pendingSize_);
    tail[pendingSize_] = 0x80;
    // The 0x80 and the length need 9 bytes: 55 pending bytes still fit one block, 56 take two.
    const std::size_t blocks = pendingSize_ + 1 + 8 <= 64 ? 1 : 2;
    for (int i = 0; i < 8; ++i) {
        tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    compress_(state_.data(), tail.data(), blocks);
    digest_.resize(32);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest_[4 * i + j] = char(state_[i] >> (24 - 8 * j));
        }
    }
    return digest_;
}

} // namespace tqx
