// Searching one file's bytes line by line, with context lines and breaks, and the
// small texts of the search's answer.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/search/search.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::search {
namespace {

// Collects one file's entries as matching lines are found, in file order.
class FileScan {
 public:
  FileScan(std::string_view bytes, std::size_t context, FileFindings& out)
      : bytes_(bytes), context_(context), out_(out) {}

  /// A matching line: its number and its byte range without the line feed.
  void on_match(std::size_t line, std::size_t start, std::size_t end) {
    if (out_.count < kKeptMatchesPerFile) flush_after(line);
    ++out_.count;
    if (out_.count > kKeptMatchesPerFile) return;
    std::size_t first = std::max(last_line_ + 1, line > context_ ? line - context_ : 1);
    // The lines before, walking back from the match's line.
    std::vector<std::pair<std::size_t, std::size_t>> before;
    std::size_t cursor = start;
    for (std::size_t n = line; n > first; --n) {
      std::size_t line_end = cursor - 1;  // the line feed before `cursor`
      std::size_t line_start = line_end;
      while (line_start > 0 && bytes_[line_start - 1] != '\n') --line_start;
      before.emplace_back(line_start, line_end);
      cursor = line_start;
    }
    std::reverse(before.begin(), before.end());
    if (context_ > 0 && last_line_ > 0 && first > last_line_ + 1) out_.entries.push_back({FoundLine::Kind::Break, 0, {}});
    std::size_t n = first;
    for (auto [a, b] : before) push(FoundLine::Kind::Context, n++, a, b);
    push(FoundLine::Kind::Match, line, start, end);
    last_match_line_ = line;
  }

  /// The end of the file: the last kept match's lines after it.
  void finish() {
    if (out_.count <= kKeptMatchesPerFile) flush_after(SIZE_MAX);
  }

 private:
  void push(FoundLine::Kind kind, std::size_t line, std::size_t start, std::size_t end) {
    out_.entries.push_back({kind, line, search_match_line_copy(bytes_.substr(start, end - start))});
    last_line_ = line;
    last_end_ = end;
  }
  // Context lines after the last kept line, up to `stop` (a line not included).
  void flush_after(std::size_t stop) {
    if (context_ == 0 || last_line_ == 0) return;
    std::size_t limit = std::min(stop, last_match_line_ + context_ + 1);
    std::size_t pos = last_end_;
    while (last_line_ + 1 < limit && pos < bytes_.size()) {
      std::size_t start = pos + 1;  // past the line feed
      if (start >= bytes_.size()) break;
      const void* nl = std::memchr(bytes_.data() + start, '\n', bytes_.size() - start);
      std::size_t end = nl ? static_cast<const char*>(nl) - bytes_.data() : bytes_.size();
      push(FoundLine::Kind::Context, last_line_ + 1, start, end);
      pos = end;
    }
  }

  std::string_view bytes_;
  std::size_t context_;
  FileFindings& out_;
  std::size_t last_line_ = 0;  // the last line with an entry
  std::size_t last_end_ = 0;   // where that line's text ends
  std::size_t last_match_line_ = 0;
};

std::size_t newlines_in(std::string_view bytes, std::size_t from, std::size_t to) {
  return static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
}

}  // namespace

void search_bytes(const Matcher& matcher, std::string_view bytes, std::size_t context, FileFindings& out) {
  context = std::min(context, kMaxContext);
  if (bytes.empty() || !matcher.may_match(bytes)) return;
  FileScan scan(bytes, context, out);
  auto line_end_from = [&](std::size_t at) {
    const void* nl = at < bytes.size() ? std::memchr(bytes.data() + at, '\n', bytes.size() - at) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
  };
  bool crlf = matcher.anchors_line_end() && bytes.find("\r\n") != std::string_view::npos;
  if (crlf) {
    // A line ending in CR LF ends before the CR: each line is matched on its own.
    std::size_t line = 1;
    for (std::size_t start = 0; start < bytes.size(); ++line) {
      std::size_t end = line_end_from(start);
      std::size_t text_end = (end > start && bytes[end - 1] == '\r') ? end - 1 : end;
      if (matcher.find(bytes.substr(start, text_end - start))) {
        scan.on_match(line, start, end);
      }
      start = end + 1;
    }
    scan.finish();
    return;
  }
  std::size_t pos = 0, line = 1, counted_to = 0;
  while (pos <= bytes.size()) {
    auto found = matcher.find(bytes, pos);
    if (!found) break;
    std::size_t start = found->first;
    while (start > pos && bytes[start - 1] != '\n') --start;
    if (start == bytes.size() && !bytes.empty() && bytes.back() == '\n') break;  // no line after the last line feed
    std::size_t end = line_end_from(found->first);
    line += newlines_in(bytes, counted_to, start);
    counted_to = start;
    scan.on_match(line, start, end);
    pos = end + 1;
  }
  scan.finish();
}

std::string search_match_line_copy(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return to_valid_utf8(bytes);
}

std::string search_line_text(std::string_view line, bool keep_start) {
  line = trim_white_space_end(line);
  if (!keep_start) line = trim_white_space(line);
  if (tools::char_count(line) <= 200) return std::string(line);
  return std::string(tools::first_chars(line, 200)) + " …";
}

std::string search_rest_note(std::uint64_t left, std::string_view kind,
                             std::vector<std::pair<std::string, std::uint64_t>> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::string where;
  if (kind != "file names" && files.size() == 1) {
    where = " in " + files.front().first;
  } else if (kind != "file names" && files.size() > 1) {
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < files.size() && i < 5; ++i)
      listed.push_back(fmt::format("{} ({})", files[i].first, files[i].second));
    where = fmt::format(" in {} files: {}", files.size(), tools::join(listed, ", "));
    if (files.size() > 5) where += fmt::format(" and {} more files", files.size() - 5);
  }
  std::string example = "*.rs";
  if (!files.empty()) {
    const std::string& first = files.front().first;
    std::size_t dot = first.rfind('.');
    if (dot != std::string::npos && dot + 1 < first.size()) {
      std::string candidate = "*." + first.substr(dot + 1);
      if (candidate.find('/') == std::string::npos) example = std::move(candidate);
    }
  }
  return fmt::format("({} more {}{}; narrow the search with \"in\", a folder or a pattern such as \"{}\")\n", left, kind,
                     where, example);
}

std::optional<std::string> search_read_paths_note(const std::vector<std::string>& paths) {
  if (paths.size() < 2) return std::nullopt;
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < paths.size() && i < 10; ++i) quoted.push_back(tools::quoted_form(paths[i]));
  return "To read these files in one step: read with \"paths\": [" + tools::join(quoted, ", ") + "]\n";
}

}  // namespace tovrin::search
