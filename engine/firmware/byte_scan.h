// Scanning text sixteen bytes at a time (SSE2), else eight, for the few byte values a firmware
// file's reader and checker stop at: control bytes (below 0x20) and DEL. A file of hundreds of
// megabytes is mostly hex digits, so the common case is "nothing here" and costs one test per
// word.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tqx {

namespace byte_scan {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of the word is below n (n <= 128); the lowest flagged byte is the
// first such byte (bytes above it may be flagged wrongly, never those below it).
constexpr std::uint64_t below(std::uint64_t word, std::uint8_t n) {
    return (word - kOnes * n) & ~word & kHighs;
}

inline std::uint64_t load(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word; // little-endian: p[0] is the lowest byte
}

#if defined(__SSE2__)
inline __m128i load16(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 0xFF in each byte of x that is at most `most`, else 0.
inline __m128i atMost(__m128i x, __m128i most) {
    return _mm_cmpeq_epi8(_mm_min_epu8(x, most), x);
}
#endif
} // namespace byte_scan

// The index of the first byte below `n` (1 <= n <= 128) in p[0..size), or size.
inline qsizetype findByteBelow(const char* p, qsizetype size, std::uint8_t n) {
    qsizetype i = 0;
#if defined(__SSE2__)
    if (size >= 16) {
        const __m128i most = _mm_set1_epi8(char(n - 1));
        const auto hits = [&](qsizetype at) {
            return _mm_movemask_epi8(byte_scan::atMost(byte_scan::load16(p + at), most));
        };
        for (; i + 16 <= size; i += 16) {
            if (const int h = hits(i)) {
                return i + __builtin_ctz(unsigned(h));
            }
        }
        // The last sixteen, overlapping bytes already seen, none of which is below n.
        const int h = i < size ? hits(size - 16) : 0;
        return h != 0 ? size - 16 + __builtin_ctz(unsigned(h)) : size;
    }
#endif
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        for (; i + 8 <= size; i += 8) {
            if (const std::uint64_t hit = byte_scan::below(byte_scan::load(p + i), n)) {
                return i + qsizetype(__builtin_ctzll(hit) / 8);
            }
        }
    }
    for (; i < size; ++i) {
        if (static_cast<unsigned char>(p[i]) < n) {
            return i;
        }
    }
    return size;
}

// False when p[0..size) certainly holds no control byte (below 0x20) and no DEL.
inline bool mayHoldControl(const char* p, qsizetype size) {
    qsizetype i = 0;
#if defined(__SSE2__)
    if (size >= 16) {
        const __m128i most = _mm_set1_epi8(0x1F);
        const __m128i del = _mm_set1_epi8(0x7F);
        __m128i found = _mm_setzero_si128();
        for (;; i += 16) {
            const __m128i x = byte_scan::load16(p + qMin(i, size - 16)); // the last one overlaps
            found = _mm_or_si128(found,
                                 _mm_or_si128(byte_scan::atMost(x, most), _mm_cmpeq_epi8(x, del)));
            if (i + 16 >= size) {
                return _mm_movemask_epi8(found) != 0;
            }
        }
    }
#endif
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t word = byte_scan::load(p + i);
        if (byte_scan::below(word, 0x20) | byte_scan::below(word ^ (byte_scan::kOnes * 0x7F), 1)) {
            return true;
        }
    }
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

} // namespace tqx
