// Counting bytes and finding line starts in large texts, a block at a time.
#include <cstring>

#include "base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin {

namespace {

// The bits of the bytes equal to `c` in the sixteen bytes at `p`.
#if defined(__SSE2__)
unsigned scan_block_mask(const char* p, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), wanted)));
}
#else
unsigned scan_block_mask(const char* p, char c) {
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i)
    if (p[i] == c) mask |= 1u << i;
  return mask;
}
#endif

// The set bits of a block's mask, without the processor's popcount (not in the
// baseline instruction set this is built for).
std::size_t bits_in_mask(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555u);
  mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
  mask = (mask + (mask >> 4)) & 0x0F0Fu;
  return (mask + (mask >> 8)) & 0x1Fu;
}

}  // namespace

std::size_t count_byte(std::string_view text, char c) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0, count = 0;
#if defined(__SSE2__)
  // Matches add one to sixteen byte counters, summed every 255 blocks before they wrap.
  const __m128i wanted = _mm_set1_epi8(c);
  while (i + 16 <= n) {
    __m128i counters = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16)
      counters = _mm_sub_epi8(counters,
                              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), wanted));
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += p[i] == c;
  return count;
}

bool tree_sitter_may_parse(std::string_view text) {
  constexpr std::size_t kMostMarks = 60'000;
  if (text.size() < kMostMarks) return true;
  std::size_t marks = count_byte(text, '#') + count_byte(text, '/') + count_byte(text, '\\');
  // A run of one opener ("//", a banner of "#") begins one comment at most.
  if (marks >= kMostMarks) {
    marks = 0;
    char before = '\0';
    for (const char c : text) {
      if ((c == '#' || c == '/' || c == '\\') && c != before && ++marks >= kMostMarks) return false;
      before = c;
    }
  }
  // HTML's and Ruby's block comments begin with words of their own.
  for (const std::string_view opener : {std::string_view("<!--"), std::string_view("=begin")})
    for (std::size_t at = text.find(opener); at != std::string_view::npos; at = text.find(opener, at + opener.size()))
      if (++marks >= kMostMarks) return false;
  return true;
}

std::vector<std::size_t> byte_offsets(std::string_view text, char c) {
  std::vector<std::size_t> out;
  out.reserve(count_byte(text, c));
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (unsigned mask = scan_block_mask(p + i, c); mask != 0; mask &= mask - 1)
      out.push_back(i + static_cast<std::size_t>(__builtin_ctz(mask)));
  for (; i < n; ++i)
    if (p[i] == c) out.push_back(i);
  return out;
}

std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

std::size_t line_start_offset(std::string_view text, std::size_t n) {
  if (n <= 1) return 0;
  std::size_t left = n - 1;  // line ends to pass
  const char* p = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    unsigned mask = scan_block_mask(p + i, '\n');
    const std::size_t here = bits_in_mask(mask);
    if (here < left) {
      left -= here;
      continue;
    }
    for (; left > 1; --left) mask &= mask - 1;  // drop the line ends before the wanted one
    return i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1;
  }
  for (; i < size; ++i)
    if (p[i] == '\n' && --left == 0) return i + 1;
  return size;
}

}  // namespace tovrin
