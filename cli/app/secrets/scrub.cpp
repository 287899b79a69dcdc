// The scrubber: PCRE2 patterns (UTF, Unicode properties, JIT, match limits)
// compiled once per process, placeholders and the restoring paths.
#include "cli/app/secrets/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::app {
namespace {

constexpr std::string_view kOpen = "\u2039";   // ‹
constexpr std::string_view kClose = "\u203a";  // ›
constexpr std::size_t kHoldBack = 39;
// Bounds on one match attempt: text from other people's prompts must not make
// a pattern run away.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

// The letter and digit classes are ASCII on purpose; \b and \s follow Unicode (UCP).
const std::vector<ScrubPattern> kPatterns = {
    {"PRIVATE_KEY", R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----)", 0},
    {"SECRET", R"(\bsk-(?:ant-|proj-)?[A-Za-z0-9_-]{20,})", 0},
    {"SECRET", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)", 0},
    {"SECRET", R"(\bgithub_pat_[A-Za-z0-9_]{22,}\b)", 0},
    {"SECRET", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)", 0},
    {"SECRET", R"(\bgsk_[A-Za-z0-9]{40,}\b)", 0},
    {"SECRET", R"(\bxai-[A-Za-z0-9]{40,}\b)", 0},
    {"SECRET", R"(\bhf_[A-Za-z0-9]{30,}\b)", 0},
    {"SECRET", R"(\bnpm_[A-Za-z0-9]{36}\b)", 0},
    {"SECRET", R"(\bglpat-[A-Za-z0-9_-]{20,})", 0},
    {"SECRET", R"(\bpypi-[A-Za-z0-9_-]{50,})", 0},
    {"SECRET", R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{20,}\b)", 0},
    {"SECRET", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 0},
    {"SECRET", R"(\bAIza[A-Za-z0-9_-]{35}\b)", 0},
    {"SECRET", R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})", 0},
    {"SECRET",
     R"((?i)\b(?:api_key|api-key|apikey|secret|token|password|passwd|pwd)\b["']?\s*[:=]\s*["']?([^\s"'`,;]{8,}))", 1},
    {"EMAIL", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", 0},
    {"PAN", R"(\b[A-Z]{5}[0-9]{4}[A-Z]\b)", 0},
    {"AADHAAR", R"(\b[2-9][0-9]{3}[ -]?[0-9]{4}[ -]?[0-9]{4}\b)", 0},
    {"PHONE", R"((?:\+91[ -]?)?\b[6-9][0-9]{4}[ -]?[0-9]{5}\b)", 0},
    {"PHONE", R"(\+[1-9][0-9]{0,2}[ -]?(?:[0-9][ -]?){6,13}[0-9]\b)", 0},
};

struct Compiled {
  pcre2_code* code = nullptr;
  int group = 0;
  std::string label;
};

struct Table {
  std::vector<Compiled> entries;
  pcre2_match_context* context = nullptr;
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "the scrubber's patterns always compile: %s\n", what);
  std::abort();
}

// Built once and kept for the life of the process (never destroyed, so no
// thread can meet a freed table during exit).
const Table& table() {
  static const Table* const t = [] {
    auto* out = new Table;
    out->context = pcre2_match_context_create(nullptr);
    if (!out->context) broken("no match context");
    pcre2_set_match_limit(out->context, kMatchLimit);
    pcre2_set_depth_limit(out->context, kDepthLimit);
    for (const auto& p : scrub_patterns()) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.pattern.data()), p.pattern.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
      if (!code) broken(p.pattern.data());
      // JIT is a speed-up only; without it the interpreter gives the same matches.
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      out->entries.push_back({code, p.group, std::string(p.label)});
    }
    return out;
  }();
  return *t;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// The spans (start, end) to replace for one entry, left to right, non-overlapping.
std::vector<std::pair<std::size_t, std::size_t>> spans_of(const Compiled& c, pcre2_match_context* ctx,
                                                          std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  MatchData md(c.code);
  if (!md.data) return spans;
  PCRE2_SIZE start = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    const int rc = pcre2_match(c.code, subject, text.size(), start, 0, md.data, ctx);
    // No match, or a limit reached: stop scanning this entry.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    const PCRE2_SIZE whole_end = ov[1];
    if (c.group == 0) {
      spans.emplace_back(ov[0], ov[1]);
    } else if (rc > c.group && ov[2 * c.group] != PCRE2_UNSET) {
      spans.emplace_back(ov[2 * c.group], ov[2 * c.group + 1]);
    }
    start = whole_end > ov[0] ? whole_end : whole_end + 1;
  }
  return spans;
}

std::string placeholder(std::string_view label, std::size_t n) {
  return std::string(kOpen) + std::string(label) + "_" + std::to_string(n) + std::string(kClose);
}

// The label inside a placeholder ‹LABEL_N›, or the whole inside for ‹HOME›.
std::string label_of(std::string_view ph) {
  std::string_view inner = ph.substr(kOpen.size(), ph.size() - kOpen.size() - kClose.size());
  const auto us = inner.rfind('_');
  if (us != std::string_view::npos && us + 1 < inner.size() &&
      std::all_of(inner.begin() + static_cast<std::ptrdiff_t>(us) + 1, inner.end(),
                  [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::string(inner.substr(0, us));
  return std::string(inner);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(what, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += with;
    pos = at + what.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// How many bytes at the end of `s` are the start of a UTF-8 sequence that is not finished.
std::size_t unfinished_utf8_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

const std::vector<ScrubPattern>& scrub_patterns() { return kPatterns; }

Scrubber scrubber_new(std::optional<std::string> home, std::optional<std::string> git_name) {
  Scrubber s;
  if (home && home->size() >= 3) {
    s.personal.emplace_back(*home, "\u2039HOME\u203a");
    s.restore["\u2039HOME\u203a"] = *home;
  }
  if (git_name && git_name->size() >= 3) {
    s.personal.emplace_back(*git_name, "\u2039GIT_NAME\u203a");
    s.restore["\u2039GIT_NAME\u203a"] = *git_name;
  }
  std::stable_sort(s.personal.begin(), s.personal.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return s;
}

std::string scrub_text(Scrubber& s, std::string_view input) {
  std::string text(input);
  for (const auto& [value, ph] : s.personal) {
    if (text.find(value) == std::string::npos) continue;
    replace_all(text, value, ph);
    s.personal_used.insert(ph);
  }
  const Table& t = table();
  for (const auto& entry : t.entries) {
    const auto spans = spans_of(entry, t.context, text);
    if (spans.empty()) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& [b, e] : spans) {
      const std::string_view span = std::string_view(text).substr(b, e - b);
      if (span.find(kOpen) != std::string_view::npos) continue;  // already holds a placeholder
      out.append(text, pos, b - pos);
      auto it = s.hidden.find(std::string(span));
      if (it == s.hidden.end()) {
        const std::string ph = placeholder(entry.label, ++s.counts[entry.label]);
        it = s.hidden.emplace(std::string(span), ph).first;
        s.restore[ph] = std::string(span);
      }
      out += it->second;
      pos = e;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::map<std::string, std::size_t> scrub_summary(const Scrubber& s) {
  std::map<std::string, std::size_t> out;
  for (const auto& [value, ph] : s.hidden) ++out[label_of(ph)];
  for (const auto& ph : s.personal_used) ++out[label_of(ph)];
  return out;
}

std::string restore_placeholders(const RestoreMap& restore, std::string_view text) {
  std::size_t at = text.find(kOpen);
  if (at == std::string_view::npos) return std::string(text);
  // One pass: at each ‹ look up the text through the next › in the map.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (at != std::string_view::npos) {
    const auto close = text.find(kClose, at + kOpen.size());
    if (close == std::string_view::npos) break;
    const auto end = close + kClose.size();
    auto it = restore.find(std::string(text.substr(at, end - at)));
    if (it != restore.end()) {
      out.append(text.substr(pos, at - pos));
      out += it->second;
      pos = end;
      at = text.find(kOpen, end);
    } else {
      at = text.find(kOpen, at + kOpen.size());
    }
  }
  out.append(text.substr(pos));
  return out;
}

RestoreStream scrub_restorer_new(const Scrubber& s) { return RestoreStream{{}, s.restore}; }

std::string scrub_restore_text(RestoreStream& stream, std::string_view piece) {
  stream.pending.append(piece);
  std::string_view p = stream.pending;
  std::size_t give = p.size();
  const auto last = p.rfind(kOpen);
  if (last != std::string_view::npos && p.find(kClose, last) == std::string_view::npos && p.size() - last <= kHoldBack)
    give = last;
  else
    give -= unfinished_utf8_tail(p);  // a ‹ may be cut inside its own bytes
  std::string out = restore_placeholders(stream.restore, p.substr(0, give));
  stream.pending.erase(0, give);
  return out;
}

std::string scrub_restorer_finish(RestoreStream& stream) {
  std::string out = restore_placeholders(stream.restore, stream.pending);
  stream.pending.clear();
  return out;
}

std::string restore_whole_text(const Scrubber& s, std::string_view text) {
  RestoreStream stream = scrub_restorer_new(s);
  std::string out = scrub_restore_text(stream, text);
  out += scrub_restorer_finish(stream);
  return out;
}

void restore_json_strings(const RestoreMap& restore, json::Json& value) {
  if (value.is_string()) {
    value = restore_placeholders(restore, value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& v : value) restore_json_strings(restore, v);
  }
}

std::string restore_call_arguments(const RestoreMap& restore, std::string_view arguments) {
  if (arguments.find(kOpen) == std::string_view::npos) return std::string(arguments);
  // Read as JSON reads it: a key given twice keeps its later value.
  auto parsed = json::parse_strict(arguments, json::RepeatedKey::keep_last);
  if (!parsed) return restore_placeholders(restore, arguments);
  restore_json_strings(restore, *parsed);
  return json::dump_compact(*parsed);
}

void restore_chat_answer(const RestoreMap& restore, json::Json& answer) {
  if (!answer.is_object()) return;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array()) return;
  for (auto& choice : *choices) {
    if (!choice.is_object()) continue;
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) continue;
    for (const char* key : {"content", "reasoning_content", "reasoning"}) {
      auto v = message->find(key);
      if (v != message->end() && v->is_string()) *v = restore_placeholders(restore, v->get_ref<const std::string&>());
    }
    auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array()) continue;
    for (auto& call : *calls) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      // Through the arguments' own restorer, so a value with a quote or a line
      // break (a key block) leaves the arguments valid JSON.
      auto args = fn->find("arguments");
      if (args != fn->end() && args->is_string())
        *args = restore_call_arguments(restore, args->get_ref<const std::string&>());
    }
  }
}

Result<std::string> check_key_env_option(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  Scrubber fresh = scrubber_new(std::nullopt, std::nullopt);
  scrub_text(fresh, trimmed);
  const bool looks_like_key = !scrub_summary(fresh).empty() || trimmed.size() > 64;
  const auto ident_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  const bool identifier =
      !trimmed.empty() && ident_start(trimmed[0]) &&
      std::all_of(trimmed.begin(), trimmed.end(), [&](char c) { return ident_start(c) || (c >= '0' && c <= '9'); });
  if (identifier && !looks_like_key) return std::string(trimmed);
  if (looks_like_key)
    return fail(
        "--key-env takes the name of the environment variable that holds the key, such as LAB_KEY, never the key: "
        "tovrin keeps only the name");
  return fail(std::string(trimmed) + " isn't an environment variable's name: --key-env takes one such as LAB_KEY");
}

}  // namespace tovrin::app
