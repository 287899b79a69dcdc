// The read tool: arguments, sections per path, text files and folder listings.
#include "cli/agent/tools/read.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/tools/read_sections.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::tools {

using tovrin::json::Json;

namespace {

// Lines as the read tool counts them: split at "\n", none after a final "\n".
std::size_t read_line_count(std::string_view text) {
  if (text.empty()) return 0;
  return count_byte(text, '\n') + (text.back() != '\n' ? 1 : 0);
}

// Lines `from` to `last` of a text of `count` lines, numbered, and the note of the
// lines after them; only the lines shown are visited.
std::string numbered_lines_of(std::string_view text, std::size_t count, std::size_t from, std::size_t lines) {
  if (count == 0) return "(empty)\n";
  if (from > count) return fmt::format("the file has {} lines\n", count);
  std::size_t last = from > std::numeric_limits<std::size_t>::max() - lines + 1 ? std::numeric_limits<std::size_t>::max()
                                                                               : from + lines - 1;
  std::string out;
  std::size_t start = line_start_offset(text, from);
  for (std::size_t n = from; n <= count && n <= last; ++n) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The carriage return of a "\r\n" ending, then one more at the line's end.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view kept = first_chars(line, 400);
    out += fmt::format("{}\t{}{}\n", n, kept, kept.size() < line.size() ? " \u2026" : "");
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  if (count > last) out += fmt::format("({} more lines: read from {})\n", count - last, last + 1);
  return out;
}

}  // namespace

std::string numbered_lines(std::string_view text, std::size_t from, std::size_t lines) {
  return numbered_lines_of(text, read_line_count(text), from, lines);
}

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> non_negative(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

struct ReadLineRange {
  std::uint64_t from, lines;
};

// Models sometimes put line ranges into `paths` beside a `path`.
std::optional<ReadLineRange> line_range_repair(const ToolContext& ctx, const Json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    std::string t(trim_white_space(v.get<std::string>()));
    if (!t.empty()) items.push_back(t);
  }
  std::error_code ec;
  for (const auto& t : items)
    if (fs::exists(ctx.project / t, ec)) return std::nullopt;
  std::optional<std::uint64_t> lo, hi;
  for (const auto& t : items) {
    auto dash = t.find('-');
    std::string a = dash == std::string::npos ? t : std::string(trim_white_space(std::string_view(t).substr(0, dash)));
    std::string b = dash == std::string::npos ? t : std::string(trim_white_space(std::string_view(t).substr(dash + 1)));
    auto s = parse_number(a), e = parse_number(b);
    if (!s || !e || *s < 1 || *s > *e) return std::nullopt;
    lo = std::min(lo.value_or(*s), *s);
    hi = std::max(hi.value_or(*e), *e);
  }
  if (!lo) return std::nullopt;
  return ReadLineRange{*lo, std::min<std::uint64_t>(*hi - *lo + 1, 2000)};
}

std::string listing(const fs::path& folder, const std::string& shown) {
  std::vector<std::string> names;
  WalkOptions o;
  o.max_depth = 1;
  walk(folder, o, [&](const WalkEntry& e) {
    names.push_back(to_valid_utf8(e.path.filename().string()) + (e.is_dir ? "/" : ""));
  });
  std::sort(names.begin(), names.end());
  std::string out = fmt::format("{}/ ({} entries)\n", shown, names.size());
  for (std::size_t i = 0; i < names.size() && i < 200; ++i) out += names[i] + "\n";
  if (names.size() > 200) out += fmt::format("({} more)\n", names.size() - 200);
  return out;
}

// The file's one copy is `bytes`: repaired in place of a copy only when it isn't
// valid UTF-8, and read line by line only where the lines are shown.
Section text_section(const std::string& path, std::string bytes, std::size_t from, std::size_t lines) {
  const std::string text = into_valid_utf8(std::move(bytes));
  const std::size_t count = read_line_count(text);
  std::size_t last = from > std::numeric_limits<std::size_t>::max() - lines + 1 ? std::numeric_limits<std::size_t>::max()
                                                                               : from + lines - 1;
  std::string title;
  if (count == 0) title = path + " (empty)";
  else if (from == 1 && count <= last) title = path;
  else title = fmt::format("{} {} to {}", path, from, std::min(count, last));
  return {title, numbered_lines_of(text, count, from, lines), true};
}

Section path_section(ToolContext& ctx, const std::string& path, std::size_t from, std::size_t lines,
                     const ReadArgs& args) {
  if (path.starts_with("run:")) return run_output_section(ctx, path, args);
  fs::path resolved;
  bool skill = path.starts_with("skill:");
  auto where = skill ? skill_file_path(ctx.skills, std::string_view(path).substr(6)) : resolve_project_path(ctx, path);
  if (auto* msg = std::get_if<std::string>(&where)) return {path, *msg, false};
  resolved = std::get<fs::path>(where);
  if (path_in_git_folder(ctx, resolved))
    return {path, "the rozadu doesn't read inside .git; run git commands instead", false};
  std::error_code ec;
  if (fs::is_directory(resolved, ec)) {
    std::string shown = path_shown_in_project(ctx, resolved);
    if (skill) {
      shown = path;
      while (shown.ends_with('/')) shown.pop_back();
    }
    return {path + "/", listing(resolved, shown), true};
  }
  if (secret_file_name(resolved) && !ctx.yes_for_call)
    return {path,
            path + " usually holds secrets, and the computer answering would read it; it's read only with the person's yes",
            false};
  Result<FingerprintedBytes> read = [&]() -> Result<FingerprintedBytes> {
    if (!skill) return read_beneath_fingerprinted(ctx, resolved);
    auto whole = read_whole_file(resolved);
    if (!whole) return std::unexpected(whole.error());
    return FingerprintedBytes{std::move(*whole), Digest{}};
  }();
  if (!read) {
    if (read.error().os_errno() == ENOENT) return {path, path + " doesn't exist", false};
    return {path, path + ": " + read.error().message(), false};
  }
  std::string& bytes = read->bytes;
  if (picture_kind_of_bytes(bytes)) return picture_section(ctx, path, bytes);
  if (std::string_view(bytes).substr(0, 8192).find('\0') != std::string_view::npos)
    return {path, fmt::format("{} isn't text ({} bytes)", path, bytes.size()), false};
  if (!skill) note_file_digest(ctx, resolved, read->digest);
  return text_section(path, std::move(bytes), from, lines);
}

}  // namespace

ToolReply read_tool_run(ToolContext& ctx, const Json& arguments) {
  static const Json empty = Json::object();
  const Json& args = arguments.is_object() ? arguments : empty;
  std::vector<std::string> paths;
  auto p = args.find("path");
  bool has_path = p != args.end() && p->is_string() && !trim_white_space(p->get<std::string>()).empty();
  if (has_path) paths.push_back(p->get<std::string>());
  std::optional<ReadLineRange> repair = has_path ? line_range_repair(ctx, args) : std::nullopt;
  if (!repair)
    if (auto ps = args.find("paths"); ps != args.end() && ps->is_array())
      for (const auto& v : *ps)
        if (v.is_string() && !trim_white_space(v.get<std::string>()).empty() &&
            std::find(paths.begin(), paths.end(), v.get<std::string>()) == paths.end())
          paths.push_back(v.get<std::string>());
  if (paths.empty()) return first_line_reply("read needs path or paths");
  std::vector<std::string> left_out;
  if (paths.size() > 5) {
    left_out.assign(paths.begin() + 5, paths.end());
    paths.resize(5);
  }
  ReadArgs ra;
  ra.from_given = non_negative(args, "from");
  ra.lines_given = non_negative(args, "lines");
  std::uint64_t from = std::max<std::uint64_t>(ra.from_given.value_or(1), 1);
  std::uint64_t lines = ra.lines_given ? (*ra.lines_given == 0 ? 1 : std::min<std::uint64_t>(*ra.lines_given, 2000)) : 250;
  if (repair) {
    from = repair->from;
    lines = repair->lines;
  }
  ra.from = from;
  ra.lines = lines;

  std::vector<Section> sections;
  for (const auto& path : paths) sections.push_back(path_section(ctx, path, from, lines, ra));

  ToolReply r;
  std::vector<std::string> titles;
  bool all_ok = true;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (paths.size() > 1) r.text += "== " + paths[i] + " ==\n";
    r.text += sections[i].text;
    if (!sections[i].text.ends_with('\n')) r.text += '\n';
    titles.push_back(sections[i].title);
    all_ok = all_ok && sections[i].read_ok;
    if (sections[i].read_ok) r.read_paths.push_back(paths[i]);
  }
  if (repair && all_ok && !paths[0].starts_with("run:")) {
    auto where = resolve_project_path(ctx, paths[0]);
    std::error_code ec;
    if (auto* rp = std::get_if<fs::path>(&where); rp && fs::is_regular_file(*rp, ec))
      r.text += fmt::format("(lines are asked for with from and lines: {{\"path\": {}, \"from\": {}, \"lines\": {}}})\n",
                            tovrin::json::dump_compact(Json(paths[0])), from, lines);
  }
  std::string summary = "read " + join(titles, ", ");
  if (!left_out.empty()) {
    r.text += fmt::format("(read takes at most 5 paths at once, so these weren't read: {}. Ask for them in another read.)\n",
                          join(left_out, ", "));
    summary += fmt::format("; not {}: at most 5 at once", join(left_out, ", "));
  }
  r.summary = std::move(summary);
  r.ok = all_ok;
  return r;
}

std::variant<fs::path, std::string> skill_file_path(const std::vector<Skill>& skills, std::string_view reference) {
  std::string ref(trim_white_space(reference));
  while (ref.starts_with('/')) ref.erase(0, 1);
  auto slash = ref.find('/');
  std::string name = ref.substr(0, slash);
  std::string rest = slash == std::string::npos ? std::string() : ref.substr(slash + 1);
  if (skills.empty()) return std::string("there are no skills here");
  auto it = std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.name == name; });
  if (it == skills.end()) {
    std::vector<std::string> names;
    for (const auto& s : skills) names.push_back(s.name);
    return fmt::format("there's no skill {}; the skills are {}", name, join(names, ", "));
  }
  std::string relative(trim_white_space(rest));
  if (relative.empty()) relative = it->main_file ? it->main_file->filename().string() : "SKILL.md";
  std::string outside = "skill:" + ref + " is outside the skill's folder";
  fs::path joined = it->folder;
  for (const auto& c : fs::path(relative)) {
    if (c == "." || c.empty()) continue;
    if (c == ".." || c.is_absolute() || c == "/") return outside;
    joined /= c;
  }
  std::error_code ec;
  fs::path folder = fs::canonical(it->folder, ec);
  if (ec) return ec.message();
  fs::path target = fs::canonical(joined, ec);
  if (ec) return "skill:" + ref + " doesn't exist";
  auto [f, t] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  if (f != folder.end()) return outside;
  return target;
}

std::optional<std::string> read_run_output_ref(std::string_view text) {
  std::string t(trim_white_space(text));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view s = t;
  if (s.starts_with("run:")) s.remove_prefix(4);
  if (s.empty() || s == "bg") return std::nullopt;
  if (s.starts_with("bg")) s.remove_prefix(2);
  auto n = parse_number(s);
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return fmt::format("bg{}", *n);
}

}  // namespace tovrin::tools
