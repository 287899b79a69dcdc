// The literal scan: the two rarest bytes of the literal (by how often bytes appear in
// source text) are looked for together at their offsets, sixteen candidate positions
// per step with SSE2 where the machine has it, and each candidate compared whole.
#include "cli/agent/search/literal_scan.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin::search {
namespace {

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How common a byte is in source and text files, roughly: higher is more common.
// Letters by their order in English text, then white space, the underscore, digits
// and the usual punctuation of code; other bytes are rare.
int commonness(unsigned char c) {
  constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ') return 100;
  if (c == '\n' || c == '\t') return 80;
  if (ascii_letter(c)) {
    const auto at = kLetters.find(static_cast<char>(c | 0x20));
    const int rank = 95 - static_cast<int>(at) * 2;
    return c >= 'A' && c <= 'Z' ? rank - 20 : rank;  // capitals are rarer (where case counts)
  }
  if (c == '_') return 70;
  if (c >= '0' && c <= '9') return c <= '2' ? 60 : 50;
  constexpr std::string_view kPunctuation = "();,.=*/-\"'{}#<>:[]&!+|\\%";
  if (const auto at = kPunctuation.find(static_cast<char>(c)); at != std::string_view::npos)
    return 58 - static_cast<int>(at);
  return c < 0x80 ? 20 : 10;
}

}  // namespace

std::optional<LiteralScan> LiteralScan::build(std::string_view literal, bool ignore_case) {
  if (literal.empty()) return std::nullopt;
  LiteralScan scan;
  for (char ch : literal) {
    const auto c = static_cast<unsigned char>(ch);
    if (ignore_case && c >= 0x80) return std::nullopt;
    const bool letter = ignore_case && ascii_letter(c);
    const char lower = letter ? static_cast<char>(c | 0x20) : ch;
    if (letter && (lower == 'k' || lower == 's')) return std::nullopt;
    scan.literal_ += lower;
    scan.fold_ += letter ? '\x20' : '\0';
  }
  // The rarest byte first, then the rarest at another offset.
  auto rarity = [&](std::size_t i) { return commonness(static_cast<unsigned char>(literal[i])); };
  for (std::size_t i = 1; i < literal.size(); ++i)
    if (rarity(i) < rarity(scan.first_)) scan.first_ = i;
  scan.second_ = scan.first_;
  for (std::size_t i = 0; i < literal.size(); ++i)
    if (i != scan.first_ && (scan.second_ == scan.first_ || rarity(i) < rarity(scan.second_))) scan.second_ = i;
  return scan;
}

std::optional<LiteralScan> LiteralScan::build_within(std::string_view literal) {
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= literal.size(); ++i) {
    const char c = i < literal.size() ? static_cast<char>(literal[i] | 0x20) : 'k';
    if (c != 'k' && c != 's') continue;
    if (i - start > best.size()) best = literal.substr(start, i - start);
    start = i + 1;
  }
  if (best.size() < 2) return std::nullopt;
  return build(best, true);
}

bool LiteralScan::equal_at(const char* at) const {
  for (std::size_t i = 0; i < literal_.size(); ++i)
    if (static_cast<char>(at[i] | fold_[i]) != literal_[i]) return false;
  return true;
}

std::size_t LiteralScan::find(std::string_view text, std::size_t from) const {
  const std::size_t n = literal_.size();
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  const std::size_t last = text.size() - n;  // the last position a match can start at
  const char* data = text.data();
  std::size_t p = from;
#if defined(__SSE2__)
  const std::size_t reach = std::max(first_, second_) + 16;  // bytes a step reads past p
  const __m128i want1 = _mm_set1_epi8(literal_[first_]), fold1 = _mm_set1_epi8(fold_[first_]);
  const __m128i want2 = _mm_set1_epi8(literal_[second_]), fold2 = _mm_set1_epi8(fold_[second_]);
  for (; p + reach <= text.size(); p += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + first_)), fold1);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + second_)), fold2);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want1), _mm_cmpeq_epi8(b, want2))));
    while (mask != 0) {
      const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (at > last) return std::string_view::npos;
      if (equal_at(data + at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  const char f1 = literal_[first_], g1 = fold_[first_];
  for (; p <= last; ++p)
    if (static_cast<char>(data[p + first_] | g1) == f1 && equal_at(data + p)) return p;
  return std::string_view::npos;
}

}  // namespace tovrin::search
