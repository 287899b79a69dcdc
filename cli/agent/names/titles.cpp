// A task's title from the person's first message, its name from its record
// lines, and the names the person gives with /name.
#include <array>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

struct LeadIn {
  std::array<std::string_view, 5> words;
  std::size_t count;
  bool request;
};

constexpr LeadIn kTitleLeadIns[] = {
    {{"i", "would", "like", "you", "to"}, 5, false},
    {{"i'd", "like", "you", "to"}, 4, false},
    {{"i", "want", "you", "to"}, 4, false},
    {{"i", "need", "you", "to"}, 4, false},
    {{"can", "you", "please"}, 3, true},
    {{"could", "you", "please"}, 3, true},
    {{"would", "you", "please"}, 3, true},
    {{"can", "you"}, 2, true},
    {{"could", "you"}, 2, true},
    {{"would", "you"}, 2, true},
    {{"will", "you"}, 2, true},
    {{"help", "me"}, 2, false},
    {{"please"}, 1, false},
    {{"hey"}, 1, false},
    {{"hi"}, 1, false},
    {{"hello"}, 1, false},
    {{"ok"}, 1, false},
    {{"okay"}, 1, false},
    {{"so"}, 1, false},
    {{"now"}, 1, false},
    {{"let's"}, 1, false},
    {{"lets"}, 1, false},
};

constexpr std::string_view kTitleFillers[] = {
    "a",    "an",   "and",   "are",   "as",   "at",   "but",  "by",   "for",   "from",  "how",  "if",  "in",
    "into", "is",   "it",    "its",   "my",   "of",   "on",   "or",   "our",   "so",    "than", "that", "the",
    "then", "these", "this", "those", "to",   "what", "when", "where", "which", "why", "with", "your"};

constexpr std::string_view kTitleJoiners[] = {"by",    "if",    "so",    "via",   "that",   "when",
                                              "with",  "after", "since", "until", "using",  "where",
                                              "which", "while", "before", "unless", "because", "without"};

constexpr std::size_t kTitleWords = 8;
constexpr std::size_t kTitleChars = 50;
constexpr std::size_t kGivenNameChars = 60;

std::vector<char32_t> title_chars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8_at(text, pos));
  return out;
}

std::string title_from_chars(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) append_utf8(out, chars[i]);
  return out;
}

std::size_t title_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

// Characters dropped at the ends of a title's words: " * ` ‘ ’ “ ”.
bool title_mark(char32_t c) {
  return c == U'"' || c == U'*' || c == U'`' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}
// Of a given name: " ' ` ‘ ’ “ ”.
bool given_name_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'`' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

// The text without the characters of a mark set at both ends.
std::string strip_marks(std::string_view text, bool (*mark)(char32_t)) {
  const std::vector<char32_t> chars = title_chars(text);
  std::size_t from = 0, to = chars.size();
  while (from < to && mark(chars[from])) ++from;
  while (to > from && mark(chars[to - 1])) --to;
  return title_from_chars(chars, from, to);
}

bool title_end_mark(char c) { return c == '!' || c == ',' || c == '-' || c == '.' || c == ':' || c == ';' || c == '?'; }

bool title_filler(std::string_view word) {
  std::string key = title_word_key(word);
  while (!key.empty() && (key.back() == ':' || key.back() == ';')) key.pop_back();
  return one_of(key, kTitleFillers);
}

// Step 2: a list mark ("- ", "* ", "• ", "1. ", "12) ") dropped from the line.
std::string_view without_list_mark(std::string_view line) {
  if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* "))) return trim_white_space(line.substr(2));
  if (line.size() >= 4 && line.starts_with("\xE2\x80\xA2 ")) return trim_white_space(line.substr(4));
  const std::size_t mark = line.find_first_of(".)");
  if (mark == 1 || mark == 2) {
    bool digits = true;
    for (std::size_t i = 0; i < mark; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
    if (digits && mark + 1 < line.size() && line[mark + 1] == ' ') return trim_white_space(line.substr(mark + 2));
  }
  return trim_white_space(line);
}

// Step 3: the first sentence, and whether it asked.
std::pair<std::string, bool> first_sentence(std::string_view line) {
  const std::vector<char32_t> chars = title_chars(line);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c != U'.' && c != U'!' && c != U'?') continue;
    if (i + 1 == chars.size() || is_white_space(chars[i + 1])) return {title_from_chars(chars, 0, i), c == U'?'};
  }
  return {std::string(line), false};
}

// Step 8: the words kept of a title too long; sets `cut`.
void fit_title(std::vector<std::string>& words, bool& cut) {
  std::size_t count = 0;
  for (const std::string& w : words) count += title_char_count(w) + 1;
  if (words.size() <= kTitleWords && count < kTitleChars + 2) return;
  cut = true;
  const auto first_fifty = [&] { words = {first_chars(words[0], kTitleChars)}; };
  if (words.size() == 1) return first_fifty();
  std::size_t m = 0, sum = 0;
  for (std::size_t i = 0; i < words.size() - 1 && i < kTitleWords; ++i) {
    sum += title_char_count(words[i]) + 1;
    if (sum > kTitleChars + 1) break;
    m = i + 1;
  }
  if (m == 0) return first_fifty();
  std::size_t keep = m;
  if (m >= 3) {
    std::optional<std::size_t> comma, joining;
    for (std::size_t n = m; n >= 3 && !comma; --n) {
      const char last = words[n - 1].back();
      if (last == ',' || last == ':' || last == ';') comma = n;
    }
    for (std::size_t n = m + 1; n >= 4 && !joining; --n)
      if (n <= words.size() && title_word_joins(words[n - 1])) joining = n - 1;
    keep = comma ? *comma : joining ? *joining : m;
  }
  words.resize(keep);
  while (words.size() >= 2 && title_filler(words.back())) words.pop_back();
}

// Step 10: a capitalised ordinary first word is lowered.
void lower_first_letter(std::string& word) {
  const std::vector<char32_t> chars = title_chars(word);
  if (chars.size() < 2 || !unicode_uppercase(chars[0])) return;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if ((c >= U'A' && c <= U'Z') || (unicode_alphabetic(c) && !unicode_lowercase(c))) return;
  }
  std::string lowered;
  unicode_lower_append(lowered, chars[0]);
  word = lowered + title_from_chars(chars, 1, chars.size());
}

std::string_view first_text_line(std::string_view message) {
  while (true) {
    const std::size_t end = message.find('\n');
    std::string_view line = trim_white_space(message.substr(0, end));
    if (!line.empty() || end == std::string_view::npos) return line;
    message.remove_prefix(end + 1);
  }
}

const std::string* record_text(const json::Json& record, std::string_view key) {
  auto it = record.find(std::string(key));
  return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool record_is(const json::Json& record, std::string_view kind) {
  const std::string* k = record.is_object() ? record_text(record, "record") : nullptr;
  return k && *k == kind;
}

}  // namespace

std::string title_word_clean(std::string_view word) {
  std::size_t tail = word.size();
  while (tail > 0 && (word[tail - 1] == ',' || word[tail - 1] == ':' || word[tail - 1] == ';')) --tail;
  std::string core = strip_marks(word.substr(0, tail), title_mark);
  if (core.empty()) return {};
  if (core.starts_with('@')) {
    core = core.substr(1, core.find('#') == std::string::npos ? std::string::npos : core.find('#') - 1);
    if (core.empty()) return {};
  }
  return core + std::string(word.substr(tail));
}

std::string title_word_key(std::string_view word) {
  while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == '!')) word.remove_suffix(1);
  std::string key = unicode_lower(word);
  for (std::size_t at = key.find("\xE2\x80\x99"); at != std::string::npos; at = key.find("\xE2\x80\x99", at))
    key.replace(at, 3, "'");
  return key;
}

bool title_word_joins(std::string_view word) { return one_of(title_word_key(word), kTitleJoiners); }

std::string task_title_from_message(std::string_view message) {
  auto [sentence, question] = first_sentence(without_list_mark(first_text_line(message)));
  std::vector<std::string> words;
  for (std::string_view piece : split_white_space(sentence))
    if (std::string w = title_word_clean(piece); !w.empty()) words.push_back(std::move(w));
  bool request = false;
  for (bool removed = true; removed;) {
    removed = false;
    for (const LeadIn& lead : kTitleLeadIns) {
      if (lead.count >= words.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < lead.count && same; ++i) same = title_word_key(words[i]) == lead.words[i];
      if (!same) continue;
      words.erase(words.begin(), words.begin() + std::ptrdiff_t(lead.count));
      request = request || lead.request;
      removed = true;
      break;
    }
  }
  if (words.size() >= 2 && title_word_key(words.back()) == "please") words.pop_back();
  bool cut = false;
  std::string title;
  if (!words.empty()) {
    fit_title(words, cut);
    std::string& last = words.back();
    while (!last.empty() && title_end_mark(last.back())) last.pop_back();
    if (last.empty()) words.pop_back();
  }
  if (!words.empty()) {
    lower_first_letter(words.front());
    for (const std::string& w : words) title += (title.empty() ? "" : " ") + w;
    if (question && !request && !cut) title += "?";
  }
  if (title.empty()) title = first_chars(trim_white_space(message), kTitleChars);
  if (trim_white_space(title).empty()) return "a task";
  return title;
}

std::string task_name_from_records(const std::vector<json::Json>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (record_is(*it, "name"))
      if (const std::string* name = record_text(*it, "name"); name && !trim_white_space(*name).empty())
        return std::string(trim_white_space(*name));
  for (const json::Json& r : records) {
    if (!record_is(r, "task")) continue;
    if (const std::string* name = record_text(r, "name"); name && !trim_white_space(*name).empty())
      return std::string(trim_white_space(*name));
    break;
  }
  const json::Json* first = nullptr;
  for (std::string_view kind : {"message", "mark"}) {
    for (const json::Json& r : records)
      if (record_is(r, kind)) {
        first = &r;
        break;
      }
    if (first) break;
  }
  if (first)
    if (const std::string* text = record_text(*first, "text")) return task_title_from_message(*text);
  return "(no message)";
}

std::optional<std::string> text_one_line(std::string_view words) {
  const std::string joined = collapse_white_space(words);
  const std::string name(trim_white_space(strip_marks(joined, given_name_mark)));
  const std::vector<char32_t> chars = title_chars(name);
  bool worded = false;
  for (char32_t c : chars) worded = worded || unicode_alphabetic(c) || unicode_numeric(c);
  if (!worded) return std::nullopt;
  if (chars.size() <= kGivenNameChars) return name;
  std::size_t end = kGivenNameChars;
  for (std::size_t i = kGivenNameChars + 1; i-- > 1;)
    if (chars[i] == U' ') {
      end = i;
      break;
    }
  return std::string(trim_white_space_end(title_from_chars(chars, 0, end)));
}

Result<std::string> task_name_command(TurnState& state, std::string_view words) {
  std::optional<std::string> name = text_one_line(words);
  if (!name) return fail(std::string(kNameNeedsWords));
  state.task_name = *name;
  turn_record(state, "name", json::Json{{"name", *name}});
  return *name;
}

}  // namespace tovrin::agent
