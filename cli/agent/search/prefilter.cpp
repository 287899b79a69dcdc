// The literal prefilter on RE2's FilteredRE2: its AND/OR tree of required literals,
// each literal found by a case-insensitive RE2 scan of the whole text.
#include "cli/agent/search/prefilter.hpp"

#include "cli/agent/search/literal_scan.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace tovrin::search {
namespace {

// Literals shorter than this filter too little to pay for their scan.
constexpr int kMinLiteral = 2;

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// True when the text spells a character by its number (\x41, \x{C4}, \101), which may
// stand for a letter outside ASCII.
bool has_numbered_characters(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    char n = text[i + 1];
    if (n == 'x' || (n >= '0' && n <= '9')) return true;
    ++i;  // an escaped backslash escapes nothing after it
  }
  return false;
}

// The pattern read as one literal: escapes of punctuation undone, ASCII lower-cased.
std::string as_literal(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() && !std::isalnum(static_cast<unsigned char>(pattern[i + 1]))) c = pattern[++i];
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The expression's own options; scanners also find a literal across a line feed, which
// can only let more files through.
RE2::Options options(bool ignore_case, bool never_nl = true) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(!ignore_case);
  o.set_never_nl(never_nl);
  o.set_log_errors(false);
  return o;
}

// The expression's tree of required literals; nothing when its literals can't be used.
std::unique_ptr<re2::FilteredRE2> literal_tree(std::string_view text, const std::string& pattern, bool ignore_case,
                                               std::vector<std::string>& literals) {
  // Only ASCII literals: RE2 lower-cases the literals it gives, and outside ASCII
  // lower case is not always in the same folding class as the letter it came from.
  if (!ascii(text) || !ascii(pattern) || has_numbered_characters(text)) return nullptr;
  auto tree = std::make_unique<re2::FilteredRE2>(kMinLiteral);
  int id = 0;
  if (tree->Add("(?m)" + pattern, options(ignore_case), &id) != RE2::NoError) return nullptr;
  tree->Compile(&literals);
  if (literals.empty() || !std::all_of(literals.begin(), literals.end(), [](const std::string& l) { return ascii(l); }))
    return nullptr;
  return tree;
}

}  // namespace

std::optional<LiteralScan> required_literal_scan(std::string_view text, const std::string& pattern, bool ignore_case) {
  std::vector<std::string> literals;
  auto tree = literal_tree(text, pattern, ignore_case, literals);
  if (!tree) return std::nullopt;
  std::optional<LiteralScan> best;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    // Required: the tree fails with every other literal found and this one missing.
    std::vector<int> others, potential;
    for (std::size_t j = 0; j < literals.size(); ++j)
      if (j != i) others.push_back(static_cast<int>(j));
    tree->AllPotentials(others, &potential);
    if (!potential.empty()) continue;
    // The literals are lower-cased: a case-sensitive expression's matches hold them in some case.
    auto scan = LiteralScan::build_within(literals[i]);
    if (scan && (!best || scan->literal().size() > best->literal().size())) best = std::move(scan);
  }
  return best;
}

LiteralPrefilter::LiteralPrefilter() = default;
LiteralPrefilter::~LiteralPrefilter() = default;

std::unique_ptr<LiteralPrefilter> LiteralPrefilter::build(std::string_view text, const std::string& pattern,
                                                          bool ignore_case) {
  std::unique_ptr<LiteralPrefilter> p(new LiteralPrefilter());
  p->tree_ = literal_tree(text, pattern, ignore_case, p->literals_);
  if (!p->tree_) return nullptr;
  if (p->literals_.size() == 1 && p->literals_.front() == as_literal(pattern)) return nullptr;
  for (const std::string& literal : p->literals_) {
    // Case-insensitively (the literals are lower-cased, and a case-sensitive
    // expression's matches hold them in some case): the fast scan, of the literal's
    // longest part without a letter that folds outside ASCII (K also finds the Kelvin
    // sign), or, without such a part, RE2's own folding.
    if (auto fast = LiteralScan::build_within(literal)) {
      p->fast_.push_back(std::make_unique<LiteralScan>(std::move(*fast)));
      p->scanners_.push_back(nullptr);
      continue;
    }
    auto scanner = std::make_unique<re2::RE2>(RE2::QuoteMeta(literal), options(true, false));
    if (!scanner->ok()) return nullptr;
    p->fast_.push_back(nullptr);
    p->scanners_.push_back(std::move(scanner));
  }
  return p;
}

bool LiteralPrefilter::may_match(std::string_view text) const {
  std::vector<int> found;
  re2::StringPiece whole(text.data(), text.size());
  for (std::size_t i = 0; i < scanners_.size(); ++i) {
    const bool there = fast_[i] ? fast_[i]->find(text) != std::string_view::npos
                                : scanners_[i]->Match(whole, 0, whole.size(), RE2::UNANCHORED, nullptr, 0);
    if (there) found.push_back(static_cast<int>(i));
  }
  std::vector<int> potential;
  tree_->AllPotentials(found, &potential);
  return !potential.empty();
}

}  // namespace tovrin::search
