#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "x87_decoder.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TARVIX_HAVE_SSE2 1
#endif

// Finding the FWAIT bytes (9B) worth decoding: those with an x87 escape byte
// (D8..DF) somewhere 2 to 7 bytes before them, the only places where an x87
// instruction can end right before the FWAIT. In code most 9B bytes are such
// candidates; in data, and in long runs of 9B, almost none are, and skipping
// them 16 bytes at a time keeps the scan at memory speed.
namespace tarvix::fwait {

inline constexpr std::uint8_t kFWait = 0x9B;
inline constexpr int kNearestCandidate = 2;
inline constexpr int kFarthestCandidate = 7;

// Whether any of the bytes 2 to 7 before `position` is an escape byte; true
// near the start of the image, where the exact test decides.
inline bool EscapeNear(const std::uint8_t* image, std::int64_t position) {
    if (position < kFarthestCandidate) return true;
    for (int distance = kNearestCandidate; distance <= kFarthestCandidate; ++distance) {
        if (x87::IsEscape(image[position - distance])) return true;
    }
    return false;
}

#if TARVIX_HAVE_SSE2

// Bit k: the byte at p[k] is 9B.
inline std::uint32_t FWaitMask16(const std::uint8_t* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(kFWait)))));
}

// Whether any of the 64 bytes at p is 9B: most 64-byte stretches of data hold
// none, and one test for the four blocks keeps the scan at memory speed.
inline bool AnyFWaitIn64(const std::uint8_t* p) {
    const __m128i fwait = _mm_set1_epi8(static_cast<char>(kFWait));
    auto hits = [&](int at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), fwait);
    };
    const __m128i any =
        _mm_or_si128(_mm_or_si128(hits(0), hits(16)), _mm_or_si128(hits(32), hits(48)));
    return _mm_movemask_epi8(any) != 0;
}

// Bit k: the byte at p[k] is an escape byte D8..DF.
inline std::uint32_t EscapeMask16(const std::uint8_t* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high_bits = _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xF8)));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(high_bits, _mm_set1_epi8(static_cast<char>(0xD8)))));
}

#endif

// Calls visit(position), in increasing order, for every candidate position in
// first..last; `first` is at least 0 and `last` below `size`. `visit` may turn
// the 9B at the position it is given into another byte that is no escape byte.
template <typename Visit>
void ForEachCandidate(std::uint8_t* image, [[maybe_unused]] std::int64_t size, std::int64_t first,
                      std::int64_t last, Visit visit) {
    std::int64_t position = first;
    [[maybe_unused]] auto visit_if_candidate = [&](std::int64_t at) {
        if (image[at] == kFWait && EscapeNear(image, at)) visit(at);
    };
#if TARVIX_HAVE_SSE2
    constexpr std::int64_t kBlock = 16;
    constexpr std::int64_t kBefore = 8;  // escape bytes are looked for from block - 8 ...
    constexpr std::int64_t kAfter = 24;  // ... to block + 23: two blocks of 16
    constexpr std::int64_t kGroup = 64;
    constexpr std::int64_t kPrefetchAhead = 1024;
    for (; position <= last && position < kBefore; ++position) visit_if_candidate(position);
    for (; position <= last && position + kAfter <= size; position += kBlock) {
        while (last - position >= kGroup - 1 && size - position >= kGroup &&
               !AnyFWaitIn64(image + position)) {
            // The processor's own prefetch stops at each 4 KiB page.
            if (size - position > kPrefetchAhead) {
                _mm_prefetch(reinterpret_cast<const char*>(image + position + kPrefetchAhead),
                             _MM_HINT_T0);
            }
            position += kGroup;
        }
        if (position > last || position + kAfter > size) break;
        std::uint32_t fwaits = FWaitMask16(image + position);
        if (last - position < kBlock - 1) fwaits &= (1u << (last - position + 1)) - 1;
        if (fwaits == 0) continue;
        // Bit j of escapes is the byte at position - 8 + j; bit k of near says
        // whether bytes position + k - 7 .. position + k - 2 hold an escape.
        const std::uint32_t escapes = EscapeMask16(image + position - kBefore) |
                                      EscapeMask16(image + position + kBefore) << 16;
        std::uint32_t near = 0;
        for (int shift = 1; shift <= 6; ++shift) near |= escapes >> shift;
        for (std::uint32_t hits = fwaits & near; hits != 0; hits &= hits - 1) {
            visit(position + std::countr_zero(hits));
        }
    }
#endif
    // What is left: the last bytes of the image, or everything without SSE2.
    for (; position <= last; ++position) {
        if (image[position] != kFWait) {
            const void* hit = std::memchr(image + position, kFWait,
                                          static_cast<std::size_t>(last - position + 1));
            if (hit == nullptr) return;
            position = static_cast<const std::uint8_t*>(hit) - image;
        }
        if (EscapeNear(image, position)) visit(position);
    }
}

}  // namespace tarvix::fwait
