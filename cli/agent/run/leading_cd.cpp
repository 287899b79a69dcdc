// Reading a leading cd that points at a folder which does not exist.
#include "cli/agent/run/leading_cd.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/text.hpp"

namespace tovrin::agent {
namespace {

// The length of the white space character (any Unicode one) at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  std::size_t next = i;
  return is_white_space(decode_utf8_at(s, next)) ? next - i : 0;
}

// The length of the character at `i` when it is white space or one of `marks`, or 0.
std::size_t break_at(std::string_view s, std::size_t i, std::string_view marks) {
  if (marks.find(s[i]) != std::string_view::npos) return 1;
  return space_at(s, i);
}

std::vector<std::string_view> rest_words(std::string_view rest) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) {
      std::string_view w = rest.substr(start, end - start);
      if (std::size_t slash = w.rfind('/'); slash != std::string_view::npos) w.remove_prefix(slash + 1);
      words.push_back(w);
    }
  };
  for (std::size_t i = 0; i < rest.size();) {
    if (std::size_t n = break_at(rest, i, "&();|")) {
      flush(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  flush(rest.size());
  return words;
}

// Whether a ">" outside quotes sends output anywhere but /dev/null.
bool writes_a_file(std::string_view rest) {
  char quote = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c != '>') continue;
    if (i + 1 < rest.size() && (rest[i + 1] == '>' || rest[i + 1] == '&')) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < rest.size())
      if (std::size_t n = break_at(rest, j, "|")) j += n;
      else break;
    std::size_t end = j;
    while (end < rest.size() && break_at(rest, end, "&);|") == 0) ++end;
    if (rest.substr(j, end - j) != "/dev/null") return true;
  }
  return false;
}

}  // namespace

bool cd_rest_is_harmless(std::string_view rest) {
  if (rest.find("$(") != std::string_view::npos || rest.find('`') != std::string_view::npos) return false;
  std::vector<std::string_view> words = rest_words(rest);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::string_view bad : {"rm", "mv", "dd", "rmdir", "shred", "unlink", "-delete", "truncate"})
      if (words[i] == bad) return false;
    if (words[i] == "git" && i + 1 < words.size())
      for (std::string_view sub : {"clean", "reset", "checkout", "restore"})
        if (words[i + 1] == sub) return false;
  }
  return !writes_a_file(rest);
}

LeadingCd read_leading_cd(std::string_view command, const std::filesystem::path& project,
                          const std::optional<std::string>& home) {
  std::string_view s = trim_white_space_start(command);
  if (!s.starts_with("cd") || s.size() < 3 || (s[2] != ' ' && s[2] != '\t')) return NoCd{};
  s = trim_white_space_start(s.substr(2));
  std::string folder;
  if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
    std::size_t close = s.find(s.front(), 1);
    if (close == std::string_view::npos || close == 1) return NoCd{};
    folder = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
  } else {
    std::size_t end = 0;
    while (end < s.size() && std::string_view(" \t&;|").find(s[end]) == std::string_view::npos) ++end;
    if (end == 0) return NoCd{};
    folder = std::string(s.substr(0, end));
    s.remove_prefix(end);
  }
  if (folder.find_first_of("[{$*?`") != std::string::npos) return NoCd{};
  s = trim_white_space_start(s);
  if (s.starts_with("&&"))
    s.remove_prefix(2);
  else if (s.starts_with(";"))
    s.remove_prefix(1);
  else
    return NoCd{};
  std::string rest(trim_white_space(s));
  if (rest.empty()) return NoCd{};
  std::string target;
  if (folder.starts_with('/')) {
    target = folder;
  } else if (folder == "~" || (folder.starts_with("~/") && folder.size() > 2)) {
    if (!home) return NoCd{};
    std::string_view after = std::string_view(folder).substr(1);
    while (after.starts_with('/')) after.remove_prefix(1);
    target = (std::filesystem::path(*home) / after).string();
  } else {
    return NoCd{};
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return NoCd{};
  std::string_view trimmed = folder;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!last.empty() && last == project.filename().string() && cd_rest_is_harmless(rest))
    return LeaveOut{folder, rest};
  return NoSuchFolder{folder};
}

}  // namespace tovrin::agent
