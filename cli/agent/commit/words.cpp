// Subject lines, verdicts, answer tails and hook summaries for commits and pushes.
#include "cli/agent/commit/words.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/commit/git.hpp"

namespace tovrin::agent::commit {
namespace {

namespace fs = std::filesystem;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    (void)decode_utf8_at(text, at);
    ++n;
  }
  return n;
}

// The last `count` characters of a text.
std::string last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = char_count(text);
  std::size_t skip = total > count ? total - count : 0;
  std::size_t at = 0;
  while (skip > 0 && at < text.size()) {
    (void)decode_utf8_at(text, at);
    --skip;
  }
  return std::string(text.substr(at));
}

// The characters whose upper-case form is more than one character (the
// unconditional full mappings of the Unicode character database), in order.
constexpr std::pair<char32_t, std::string_view> kLongUpperForms[] = {
    {0x00DF, "SS"}, {0x0149, "\u02BCN"}, {0x01F0, "J\u030C"}, {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"}, {0x0587, "\u0535\u0552"}, {0x1E96, "H\u0331"}, {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"}, {0x1E99, "Y\u030A"}, {0x1E9A, "A\u02BE"}, {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"}, {0x1F54, "\u03A5\u0313\u0301"}, {0x1F56, "\u03A5\u0313\u0342"},
    {0x1F80, "\u1F08\u0399"}, {0x1F81, "\u1F09\u0399"}, {0x1F82, "\u1F0A\u0399"}, {0x1F83, "\u1F0B\u0399"},
    {0x1F84, "\u1F0C\u0399"}, {0x1F85, "\u1F0D\u0399"}, {0x1F86, "\u1F0E\u0399"}, {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"}, {0x1F89, "\u1F09\u0399"}, {0x1F8A, "\u1F0A\u0399"}, {0x1F8B, "\u1F0B\u0399"},
    {0x1F8C, "\u1F0C\u0399"}, {0x1F8D, "\u1F0D\u0399"}, {0x1F8E, "\u1F0E\u0399"}, {0x1F8F, "\u1F0F\u0399"},
    {0x1F90, "\u1F28\u0399"}, {0x1F91, "\u1F29\u0399"}, {0x1F92, "\u1F2A\u0399"}, {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"}, {0x1F95, "\u1F2D\u0399"}, {0x1F96, "\u1F2E\u0399"}, {0x1F97, "\u1F2F\u0399"},
    {0x1F98, "\u1F28\u0399"}, {0x1F99, "\u1F29\u0399"}, {0x1F9A, "\u1F2A\u0399"}, {0x1F9B, "\u1F2B\u0399"},
    {0x1F9C, "\u1F2C\u0399"}, {0x1F9D, "\u1F2D\u0399"}, {0x1F9E, "\u1F2E\u0399"}, {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"}, {0x1FA1, "\u1F69\u0399"}, {0x1FA2, "\u1F6A\u0399"}, {0x1FA3, "\u1F6B\u0399"},
    {0x1FA4, "\u1F6C\u0399"}, {0x1FA5, "\u1F6D\u0399"}, {0x1FA6, "\u1F6E\u0399"}, {0x1FA7, "\u1F6F\u0399"},
    {0x1FA8, "\u1F68\u0399"}, {0x1FA9, "\u1F69\u0399"}, {0x1FAA, "\u1F6A\u0399"}, {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"}, {0x1FAD, "\u1F6D\u0399"}, {0x1FAE, "\u1F6E\u0399"}, {0x1FAF, "\u1F6F\u0399"},
    {0x1FB2, "\u1FBA\u0399"}, {0x1FB3, "\u0391\u0399"}, {0x1FB4, "\u0386\u0399"}, {0x1FB6, "\u0391\u0342"},
    {0x1FB7, "\u0391\u0342\u0399"}, {0x1FBC, "\u0391\u0399"}, {0x1FC2, "\u1FCA\u0399"}, {0x1FC3, "\u0397\u0399"},
    {0x1FC4, "\u0389\u0399"}, {0x1FC6, "\u0397\u0342"}, {0x1FC7, "\u0397\u0342\u0399"}, {0x1FCC, "\u0397\u0399"},
    {0x1FD2, "\u0399\u0308\u0300"}, {0x1FD3, "\u0399\u0308\u0301"}, {0x1FD6, "\u0399\u0342"},
    {0x1FD7, "\u0399\u0308\u0342"}, {0x1FE2, "\u03A5\u0308\u0300"}, {0x1FE3, "\u03A5\u0308\u0301"},
    {0x1FE4, "\u03A1\u0313"}, {0x1FE6, "\u03A5\u0342"}, {0x1FE7, "\u03A5\u0308\u0342"}, {0x1FF2, "\u1FFA\u0399"},
    {0x1FF3, "\u03A9\u0399"}, {0x1FF4, "\u038F\u0399"}, {0x1FF6, "\u03A9\u0342"}, {0x1FF7, "\u03A9\u0342\u0399"},
    {0x1FFC, "\u03A9\u0399"}, {0xFB00, "FF"}, {0xFB01, "FI"}, {0xFB02, "FL"},
    {0xFB03, "FFI"}, {0xFB04, "FFL"}, {0xFB05, "ST"},
    {0xFB06, "ST"}, {0xFB13, "\u0544\u0546"}, {0xFB14, "\u0544\u0535"}, {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"}, {0xFB17, "\u0544\u053D"}};

std::string upper_first(std::string_view text) {
  std::size_t at = 0;
  const char32_t first = decode_utf8_at(text, at);
  std::string out;
  const auto* long_form = std::lower_bound(std::begin(kLongUpperForms), std::end(kLongUpperForms), first,
                                           [](const auto& row, char32_t c) { return row.first < c; });
  if (long_form != std::end(kLongUpperForms) && long_form->first == first)
    out.append(long_form->second);
  else
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(first))));
  out.append(text.substr(at));
  return out;
}

// husky's own lines, which source its helper rather than run anything of the project's.
bool husky_own_line(std::string_view line) {
  return line.find("husky.sh") != std::string_view::npos || line.find("/h\"") != std::string_view::npos ||
         (line.size() >= 12 && line.starts_with(". \"$(dirname"));
}

std::string shown_path(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path f = fs::canonical(file, ec);
  if (ec) f = file;
  fs::path d = fs::canonical(folder, ec);
  if (ec) d = folder;
  const fs::path rel = f.lexically_relative(d);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  return to_valid_utf8((inside ? rel : f).string());
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) { return text_lines_without_cr(text); }

std::string commit_message_build(std::string_view text) {
  std::string line = "Changes";
  for (std::string_view l : text_lines(text))
    if (!trim_white_space(l).empty()) {
      line = std::string(trim_white_space(l));
      break;
    }
  for (std::string_view cut : {". ", ", and ", "; ", ", "}) {
    const std::size_t at = line.find(cut);
    if (at != std::string::npos && at >= 12) line.resize(at);
  }
  std::string kept;
  std::size_t kept_chars = 0;
  for (std::string_view word : split_white_space(line)) {
    const std::size_t chars = char_count(word);
    if (kept_chars + chars >= 72) break;
    if (!kept.empty()) kept += ' ', ++kept_chars;
    kept.append(word);
    kept_chars += chars;
  }
  while (!kept.empty() && (kept.back() == ',' || kept.back() == '.' || kept.back() == ':' || kept.back() == ';'))
    kept.pop_back();
  if (kept.empty()) return "Changes";
  return upper_first(kept);
}

std::string verify_prompt(std::string_view skill) {
  const std::string_view when = skill == "verify" ? "if everything it checks passed" : "when it's done";
  return fmt::format(
      "Before this commit, use the project's `{0}` skill: read skill:{0} and do what it says, changing nothing it "
      "doesn't ask for. Then end your answer with one line: `verify: passed` {1}, or `verify: failed` and what failed.",
      skill, when);
}

std::optional<std::string> verify_verdict(TaskOutcome outcome, std::string_view answer) {
  if (outcome != TaskOutcome::done) return fmt::format("it didn't finish: {}", outcome_verify_words(outcome));
  const std::vector<std::string_view> lines = text_lines(answer);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = trim_white_space(*it);
    while (l.starts_with('`')) l.remove_prefix(1);
    while (l.ends_with('`')) l.remove_suffix(1);
    const std::string low = ascii_lower(l);
    if (low.find("verify:") == std::string::npos) continue;
    if (low.find("failed") != std::string::npos) return "it said it failed";
    if (low.find("passed") != std::string::npos) return std::nullopt;
    return "it didn't say whether it passed";
  }
  return "it didn't say whether it passed";
}

std::string answer_tail(std::string_view answer) {
  const std::vector<std::string_view> lines = text_lines(answer);
  const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  if (char_count(out) <= 600) return out;
  return "\u2026" + last_chars(out, 600);
}

std::string hook_script_summary(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return "a program";
  std::string joined;
  for (std::string_view raw : text_lines(bytes)) {
    const std::string_view l = trim_white_space(raw);
    if (l.empty() || l.starts_with('#') || husky_own_line(l)) continue;
    if (!joined.empty()) joined += "; ";
    joined.append(l);
  }
  if (joined.empty()) return "nothing";
  if (char_count(joined) > 120) return first_chars(joined, 119) + "\u2026";
  return joined;
}

std::vector<HookSummary> git_hooks_summary(const fs::path& folder, const std::vector<std::string>& names,
                                           const std::function<bool()>& stopped) {
  std::vector<HookSummary> out;
  const std::optional<std::string> answer = git_output_trimmed(folder, {"rev-parse", "--git-path", "hooks"}, stopped);
  if (!answer) return out;
  fs::path hooks = fs::path(*answer).is_absolute() ? fs::path(*answer) : folder / *answer;
  // git gives core.hooksPath as it was set: ".husky/_/" names the same folder as ".husky/_".
  while (!hooks.has_filename() && hooks.has_relative_path()) hooks = hooks.parent_path();
  const bool husky = hooks.filename() == "_" && hooks.parent_path().filename() == ".husky";
  for (const std::string& name : names) {
    fs::path file = hooks / name;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (husky) {
      file = hooks.parent_path() / name;
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
    }
    Result<std::string> bytes = files::read_file(file);
    if (!bytes) continue;
    out.push_back(HookSummary{shown_path(file, folder), hook_script_summary(*bytes)});
  }
  return out;
}

std::string model_short_name(std::string_view model) {
  if (const std::size_t slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  if (const std::size_t colon = model.find(':'); colon != std::string_view::npos) model = model.substr(0, colon);
  while (model.ends_with("-GGUF")) model.remove_suffix(5);
  return std::string(model);
}

}  // namespace tovrin::agent::commit
