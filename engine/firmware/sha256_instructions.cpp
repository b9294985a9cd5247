// SHA-256 compression with the x86 SHA extensions; elsewhere there is none.
#include "firmware/sha256.h"

#if defined(__x86_64__) || defined(__i386__)

#include "firmware/sha256_rounds.h"

#include <cpuid.h>
#include <immintrin.h>

namespace tqx {

namespace {

// CPUID leaf 1 tells of SSSE3 and SSE4.1, which the byte shuffle, alignr and blend need, and leaf
// 7 of SHA itself. A leaf the processor lacks counts as no.
bool processorHasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) {
        return false;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

// The state is held as ABEF and CDGH, as the instructions take it; each group of four rounds
// adds the next four schedule words, made from the four groups before.
__attribute__((target("sha,sse4.1,ssse3"))) void
compressWithInstructions(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    // Reverses the bytes within each 32-bit lane, as message words are big-endian: 61 62 63 80
    // becomes 0x61626380.
    const __m128i bigEndian = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The names run from the highest lane down: state[0], which is a, sits in the lowest lane of
    // dcba.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i w[16];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                w[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), bigEndian);
            } else {
                // For g = 4, msg1 works on words 0 to 4 and alignr picks words 9 to 12, seven back
                // from 16 to 19. msg2 adds the part from two words back, which for 18 and 19 is
                // made in the same instruction.
                const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[g - 4], w[g - 3]),
                                                _mm_alignr_epi8(w[g - 1], w[g - 2], 4));
                w[g] = _mm_sha256msg2_epu32(t, w[g - 1]);
            }
            __m128i k = _mm_add_epi32(w[g], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kSha256RoundConstants.data() + 4 * g)));
            // Each instruction does two rounds and returns the new ABEF, while the old ABEF serves
            // as the new CDGH. The two variables thus swap roles here and swap back two lines on,
            // once the shuffle has brought the upper two sums down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

} // namespace

Sha256::Compress Sha256::instructionCompress() {
    // Asked once, on the first call. Without this check compressWithInstructions could run on a
    // processor that lacks its instructions and end the program.
    static const Compress chosen =
        processorHasShaInstructions() ? compressWithInstructions : nullptr;
    return chosen;
}

} // namespace tqx

#else

namespace tqx {

Sha256::Compress Sha256::instructionCompress() {
    // Sends the default constructor to portableCompress().
    return nullptr;
}

} // namespace tqx

#endif
