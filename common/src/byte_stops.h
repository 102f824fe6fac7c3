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

// Calls `at(i)` for each position i of `text` whose byte is one of `stops`
// (a byte may be given more than once), in ascending order, until a call
// returns true. Returns whether one did.
template <typename At>
bool anyAtStops(std::string_view text, const std::array<char, 4>& stops, At&& at) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i s0 = _mm_set1_epi8(stops[0]);
  const __m128i s1 = _mm_set1_epi8(stops[1]);
  const __m128i s2 = _mm_set1_epi8(stops[2]);
  const __m128i s3 = _mm_set1_epi8(stops[3]);
  auto stopsIn = [&](const char* chunk_start) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk_start));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, s0), _mm_cmpeq_epi8(chunk, s1)),
                                     _mm_or_si128(_mm_cmpeq_epi8(chunk, s2), _mm_cmpeq_epi8(chunk, s3)));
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
    const char c = text[i];
    if ((c == stops[0] || c == stops[1] || c == stops[2] || c == stops[3]) && at(i)) return true;
  }
  return false;
#endif
}

}  // namespace cdn_common
