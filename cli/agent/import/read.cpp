// Reading the other agent's files: a guarded read of a small text file, JSON
// with comments, this program's own JSON files, TOML values as JSON, and the
// two ways of showing a path.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/text.hpp"
#include "cli/agent/import/readers.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::uintmax_t kLargestRead = 4194304;

bool white_at(std::string_view text, std::size_t at, std::size_t& next) {
  std::size_t pos = at;
  char32_t c = decode_utf8_at(text, pos);
  next = pos;
  return is_white_space(c);
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

bool inside(const fs::path& path, const fs::path& folder, fs::path& relative) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto [a, b] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  // A trailing empty component of the folder ("/x/") matches anything.
  if (a != f.end() && !(std::next(a) == f.end() && a->empty())) return false;
  relative = p.lexically_relative(f);
  return true;
}

}  // namespace

std::optional<std::string> import_read_small_file(const fs::path& path) {
  if (secret_file_name(path)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // A link is read only when what it leads to isn't a credentials file either.
  auto target = canonical_or_none(path);
  if (!target || secret_file_name(*target)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(*target, ec);
  if (!ec && size > kLargestRead) return std::nullopt;
  auto text = files::read_file(*target, kLargestRead);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string jsonc_strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // Its line feeds stay, so a fault after it is told on its own line.
      auto end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      out.append(static_cast<std::size_t>(std::count(text.begin() + i, text.begin() + stop, '\n')), '\n');
      i = stop;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      auto end = text.find('\n', i + 2);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (c == ',') {
      std::size_t j = i + 1, next = 0;
      while (j < text.size() && white_at(text, j, next)) j = next;
      if (!(j < text.size() && (text[j] == '}' || text[j] == ']'))) out += c;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string json_error_place(std::string_view text, const Error& error) {
  // The parser's own words may quote what it last read; only the place is told.
  const std::string message = error.message();
  std::size_t line = 0, column = 0;
  if (std::sscanf(message.c_str(), "invalid JSON at line %zu, column %zu", &line, &column) == 2)
    return fmt::format("line {}, column {}", line, column);
  if (auto p = json::error_position(text, error)) return fmt::format("line {}, column {}", p->line, p->column);
  return "its place unknown";
}

std::optional<Json> import_read_jsonc(const fs::path& path, std::string_view shown, std::vector<std::string>& left) {
  auto text = import_read_small_file(path);
  if (!text) return std::nullopt;
  const std::string stripped = jsonc_strip(*text);
  auto value = json::parse_strict(stripped);
  if (!value) {
    left.push_back(fmt::format("{} isn't JSON tovrin code can read ({}), so nothing of it was brought", shown,
                               json_error_place(stripped, value.error())));
    return std::nullopt;
  }
  return std::move(*value);
}

Json json_value_from_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return Json::object();
  auto value = json::parse_strict(*text);
  if (!value) return Json::object();
  return std::move(*value);
}

std::optional<fs::path> opencode_config_file(const fs::path& folder) {
  std::error_code ec;
  for (const char* name : {"opencode.json", "opencode.jsonc"})
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  return std::nullopt;
}

std::string tilde_path(const fs::path& path, const ImportPlaces& places) {
  fs::path relative;
  if (places.project && inside(path, *places.project, relative))
    return to_valid_utf8(relative.empty() || relative == "." ? std::string(".") : relative.native());
  return path_with_tilde(path, places.home);
}

std::string tovrin_home_shown(const ImportPlaces& places, std::string_view name) {
  std::string shown = tilde_path(places.tovrin_home, places);
  while (shown.ends_with('/')) shown.pop_back();
  return fmt::format("{}/{}", shown, name);
}

}  // namespace tovrin::agent::imports
