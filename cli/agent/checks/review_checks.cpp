#include "cli/agent/checks/review_checks.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/front_matter.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kCheckFileLimit = 262'144;
constexpr std::size_t kBodyLimit = 8'000;
constexpr std::size_t kDiffLimit = 12'000;

bool rc_usable_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The first `n` characters of a text (counted as code points), whole when shorter.
std::string_view rc_first_chars(std::string_view text, std::size_t n, bool& cut) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    decode_utf8_at(text, pos);
    ++count;
  }
  cut = pos < text.size();
  return text.substr(0, pos);
}

// The place of a finding. Its digits are decimal digits in the Unicode sense, as
// \d is in the other patterns the agent reads a model's words with; RE2's own \d
// is ASCII's ten, so the pattern spells it \p{Nd}.
const RE2& finding_location_pattern() {
  static const RE2 pattern(
      R"(`?([A-Za-z0-9_.\-/]*[A-Za-z0-9_\-]\.[A-Za-z0-9]+|[A-Za-z0-9_.\-]+/[A-Za-z0-9_.\-/]+):(\p{Nd}+)(?:[-:]\p{Nd}+)?`?)");
  return pattern;
}

// What is wrong, from a line and where its place stands in it.
std::string rc_finding_text(std::string_view line, std::size_t at, std::size_t end) {
  auto unemphasised = [](std::string_view text) {
    std::string out;
    for (char c : text)
      if (c != '*') out += c;
    return std::string(trim_white_space(out));
  };
  // Words stand before the place: the whole line.
  if (!trim_white_space(line.substr(0, at)).empty()) return unemphasised(line);
  std::string_view rest = line.substr(end);
  for (;;) {
    // The emphasis closing around the place ("**a.rs:3**: ...") is passed over
    // with the marks, so the text doesn't start with them.
    if (!rest.empty() && std::string_view(" ),-:*").find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
    else if (rest.starts_with("\u2013")) rest.remove_prefix(3);
    else break;
  }
  return unemphasised(rest);
}

}  // namespace

ReviewCheck review_builtin_check(bool security) {
  if (security)
    return {"security",
            "Look for security problems this change brings: a secret or key written into code or a file it reads; "
            "input that reaches a shell, a query, a file path or a template unchecked; unsafe deserialising; an "
            "access check loosened or taken out; files or commands taken from input no one checked; and dependencies "
            "added. For each, say how it could be used against the project.",
            "security problems the change brings",
            std::nullopt};
  return {"changes",
          "Look for what this change gets wrong: logic that's wrong, a case it misses, an error it ignores or hides, a "
          "test it breaks or leaves out, and anything left unfinished. Read what it touches to be sure before you "
          "report.",
          "what the change gets wrong",
          std::nullopt};
}

std::vector<fs::path> check_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<ReviewCheck, std::string> review_check_read(const fs::path& path) {
  const std::string f = to_valid_utf8(path.filename().string());
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kCheckFileLimit)
    return std::unexpected(fmt::format("the check {} is {} KB, more than tovrin code reads as one", f, size / 1024));
  // Only a regular file is opened: a pipe or a device named like a check would never end.
  if (!fs::is_regular_file(path, ec))
    return std::unexpected(fmt::format("the check {} couldn't be read: {}", f,
                                       ec ? ec.message() : std::string("it isn't a regular file")));
  // Read with the same cap: a file that grew past it since its size was asked is refused too.
  Result<std::string> bytes = files::read_file(path, kCheckFileLimit);
  if (!bytes && bytes.error().os_errno() == EFBIG) {
    const auto now = fs::file_size(path, ec);
    const std::uintmax_t shown = !ec && now > kCheckFileLimit ? now : kCheckFileLimit + 1;
    return std::unexpected(fmt::format("the check {} is {} KB, more than tovrin code reads as one", f, shown / 1024));
  }
  if (!bytes) {
    const std::vector<Cause>& causes = bytes.error().causes();
    return std::unexpected(
        fmt::format("the check {} couldn't be read: {}", f, causes.empty() ? std::string() : causes.back().message));
  }
  const std::string content = to_valid_utf8(*bytes);
  const auto lines = tools::front_matter_lines(content);
  std::optional<std::string> name = tools::front_matter_plain_value(lines, "name");
  if (!name || !rc_usable_name(*name)) name = to_valid_utf8(path.stem().string());
  if (!rc_usable_name(*name))
    return std::unexpected(fmt::format("the check {} has no name tovrin code can use: letters, digits, - and _", f));
  const std::string_view body = trim_white_space(tools::front_matter_split(content));
  if (body.empty()) return std::unexpected(fmt::format("the check {} says nothing to look for", f));
  bool cut = false;
  std::string kept(rc_first_chars(body, kBodyLimit, cut));
  if (cut) kept += "\n(cut here, for space)";
  ReviewCheck check;
  check.name = std::move(*name);
  check.body = std::move(kept);
  check.description = tools::front_matter_plain_value(lines, "description");
  check.file = path;
  return check;
}

std::string review_check_whose(const ReviewCheck& check) {
  return tools::whose_word(check.file ? std::optional<std::string>(check.file->string()) : std::nullopt);
}

std::string review_check_request(const ReviewCheck& check, const std::vector<std::string>& files,
                                 std::string_view diff) {
  bool cut = false;
  std::string shown(rc_first_chars(diff, kDiffLimit, cut));
  if (cut) shown += "\n(cut here, for space: read the files for the rest)";
  std::string joined;
  for (const std::string& f : files) joined += (joined.empty() ? "" : ", ") + f;
  const std::string from =
      check.file && !check.file->filename().empty() ? ", from " + to_valid_utf8(check.file->filename().string()) : "";
  return fmt::format(
      "Review what this task changed, by the check below. Report each finding on a line of its own, as path:line: "
      "what's wrong, and why it matters, the most important first. Report only what the change brings or breaks. "
      "Change nothing. If you find nothing, say \"no findings\" and what you looked at.\n\nThe check, {} ({}{}):\n{}"
      "\n\nWhat the task changed ({}), as a diff of the whole task:\n{}",
      check.name, review_check_whose(check), from, trim_white_space(check.body), joined, shown);
}

CheckFindings check_findings_read(std::string_view report) {
  CheckFindings out;
  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = report.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    for (;;) {
      if (!line.empty() && (line.front() == '*' || line.front() == '-')) line.remove_prefix(1);
      else if (line.starts_with("\u2022")) line.remove_prefix(3);
      else break;
    }
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits > 0 && line.substr(digits).starts_with(". ")) line.remove_prefix(digits + 2);
    re2::StringPiece m[3];
    const re2::StringPiece text(line.data(), line.size());
    if (!finding_location_pattern().Match(text, 0, text.size(), RE2::UNANCHORED, m, 3)) continue;
    const std::size_t at = std::size_t(m[0].data() - line.data());
    out.findings.push_back(CheckFinding{std::string(m[1].data(), m[1].size()) + ":" + std::string(m[2].data(), m[2].size()),
                                        rc_finding_text(line, at, at + m[0].size())});
  }
  if (out.findings.empty()) {
    std::string lower(report);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    out.said_no_findings = lower.find("no findings") != std::string::npos;
  }
  return out;
}

}  // namespace tovrin::agent
