// SHA-256 of a stream of bytes. Where the processor has SHA instructions it uses them (about
// five times the speed of plain code, which the check of a large file feels); the program
// needs no cryptography library for it, which keeps every loader's start short.
#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tqx {

class Sha256 {
public:
    // Compresses whole 64-byte blocks into the eight state words.
    using Compress = void (*)(std::uint32_t* state, const unsigned char* blocks, std::size_t count);

    // With the fastest compression this processor has.
    Sha256();
    // With the one given (the tests hold each against the other).
    explicit Sha256(Compress compress);

    void addData(const char* data, qint64 size);
    // The digest of everything added (32 raw bytes). Ends the hash: add nothing after it.
    QByteArray result();

    static Compress portableCompress();
    // The processor's SHA instructions, or nullptr where there are none.
    static Compress instructionCompress();

private:
    Compress compress_;
    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_{};
    std::size_t pendingSize_ = 0;
    std::uint64_t length_ = 0;
    QByteArray digest_;
};

} // namespace tqx
