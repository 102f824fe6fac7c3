#pragma once
// The positions in a text of a few given bytes, found 16 bytes at a time
// where SSE2 is there (byte by byte elsewhere): the first pass of scanners
// whose patterns all start with one of those bytes.
//
// Thread safety: a free function over its arguments.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace cdn_common {

#if defined(__SSE2__)
// Walks the positions from..count-1 in chunks of 16, for scanners that test
// 16 positions with one vector compare: `maskAt(at)` answers, a bit per
// position, which of at..at+15 qualify, and `found(at, mask)` whether one of
// those bits is what the scan looks for; the walk stops at the first true
// answer and returns it. The last positions, fewer than 16, are tested in the
// chunk that ends with the last position, their earlier bits (positions
// tested already) masked off. Needs count >= 16, so that chunk exists.
template <typename MaskAt, typename Found>
[[gnu::always_inline]] inline bool anyInChunks(size_t from, size_t count, MaskAt&& maskAt, Found&& found) {
  size_t at = from;
  for (; at + 16 <= count; at += 16) {
    if (found(at, maskAt(at))) return true;
  }
  if (at >= count) return false;
  const size_t last = count - 16;
  return found(last, maskAt(last) & (0xFFFFu << (at - last) & 0xFFFFu));
}
#endif

// Calls `at(i)` for each position i of `text` whose byte is one of `stops`
// (a byte may be given more than once), in ascending order, until a call
// returns true. Returns whether one did. Each stop costs a comparison per
// 16 bytes: give each byte once. (Its walk is written out rather than
// through anyInChunks(): the crawler prefilter, which runs it on short
// texts, took about 1.6 times as long through the helper.)
template <size_t N, typename At>
bool anyAtStops(std::string_view text, const std::array<char, N>& stops, At&& at) {
  static_assert(N >= 1 && N <= 4);
  size_t i = 0;
#if defined(__SSE2__)
  __m128i wanted[N];
  for (size_t k = 0; k < N; ++k) wanted[k] = _mm_set1_epi8(stops[k]);
  auto stopsIn = [&](const char* chunk_start) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk_start));
    __m128i hit = _mm_cmpeq_epi8(chunk, wanted[0]);
    for (size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, wanted[k]));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  for (; i + 16 <= text.size(); i += 16) {
    for (unsigned mask = stopsIn(text.data() + i); mask != 0; mask &= mask - 1) {
      if (at(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
  }
  if (i == text.size()) return false;
  const size_t rest = text.size() - i;
  if (i > 0) {
    // The last bytes in a chunk that ends with the text; its positions that
    // the chunks before scanned are masked off.
    const size_t start = text.size() - 16;
    for (unsigned mask = stopsIn(text.data() + start) & (0xFFFFu << (16 - rest) & 0xFFFFu); mask != 0;
         mask &= mask - 1) {
      if (at(start + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
    return false;
  }
  // A text shorter than a chunk, copied into one; the positions past the
  // text are masked off.
  char tail[16] = {};
  std::memcpy(tail, text.data() + i, rest);
  for (unsigned mask = stopsIn(tail) & ((1u << rest) - 1); mask != 0; mask &= mask - 1) {
    if (at(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
  }
  return false;
#else
  for (; i < text.size(); ++i) {
    bool stop = false;
    for (char s : stops) stop = stop || text[i] == s;
    if (stop && at(i)) return true;
  }
  return false;
#endif
}

}  // namespace cdn_common
