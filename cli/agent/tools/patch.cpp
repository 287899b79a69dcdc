// Reading the apply_patch envelope.
#include "cli/agent/tools/patch.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {
namespace {

std::vector<std::string_view> patch_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool header_is(std::string_view trimmed, std::string_view header, std::string& rest) {
  if (!trimmed.starts_with(header)) return false;
  rest = std::string(trim_white_space(trimmed.substr(header.size())));
  return true;
}

using PatchLines = std::vector<std::string_view>;
using Fail = std::string;

class Reader {
 public:
  Reader(const PatchLines& lines, std::size_t begin, std::size_t end) : lines_(lines), i_(begin), end_(end) {}

  std::variant<std::vector<PatchOp>, std::string> run() {
    std::vector<PatchOp> ops;
    while (i_ < end_) {
      std::string_view t = trim_white_space(lines_[i_]);
      if (t.empty()) {
        ++i_;
        continue;
      }
      std::string path;
      if (header_is(t, "*** Add File:", path)) {
        ++i_;
        auto add = read_add(std::move(path));
        if (auto* f = std::get_if<Fail>(&add)) return *f;
        ops.push_back(std::get<PatchAdd>(std::move(add)));
      } else if (header_is(t, "*** Delete File:", path)) {
        ++i_;
        ops.push_back(PatchDelete{std::move(path)});
      } else if (header_is(t, "*** Update File:", path)) {
        ++i_;
        auto upd = read_update(std::move(path));
        if (auto* f = std::get_if<Fail>(&upd)) return *f;
        ops.push_back(std::get<PatchUpdate>(std::move(upd)));
      } else {
        return fmt::format(
            "line {}: expected \"*** Add File:\", \"*** Delete File:\" or \"*** Update File:\", not {}", i_ + 1,
            quoted_form(t));
      }
    }
    if (ops.empty()) return std::string("the patch changes nothing");
    return ops;
  }

 private:
  std::variant<PatchAdd, Fail> read_add(std::string path) {
    PatchAdd add{std::move(path), {}};
    for (; i_ < end_; ++i_) {
      std::string_view line = lines_[i_];
      std::string_view lead = trim_white_space_start(line);
      if (lead.size() > 2 && lead.starts_with("***")) break;
      if (!line.starts_with('+')) return fmt::format("line {}: every line of an added file starts with +", i_ + 1);
      add.lines.emplace_back(line.substr(1));
    }
    return add;
  }

  void close(std::optional<Hunk>& open, std::vector<Hunk>& hunks) {
    if (open && (!open->lines.empty() || open->anchor)) hunks.push_back(std::move(*open));
    open.reset();
  }

  std::variant<PatchUpdate, Fail> read_update(std::string path) {
    PatchUpdate up{std::move(path), std::nullopt, {}};
    std::string rest;
    if (i_ < end_ && header_is(trim_white_space(lines_[i_]), "*** Move to:", rest)) {
      up.move_to = rest;
      ++i_;
    }
    std::optional<Hunk> open;
    for (; i_ < end_; ++i_) {
      std::string_view raw = lines_[i_];
      std::string_view t = trim_white_space(raw);
      if (t == "*** End of File") {
        if (!open) open.emplace();
        open->end_of_file = true;
        continue;
      }
      if (t.size() >= 3 && t.starts_with("***")) break;
      if (t == "@@" || t.starts_with("@@ ")) {
        close(open, up.hunks);
        open.emplace();
        std::string_view a = trim_white_space(t.substr(2));
        if (!a.empty()) open->anchor = std::string(a);
        continue;
      }
      if (!open) open.emplace();
      if (raw.empty() || raw.front() == ' ') {
        std::string text(raw.empty() ? raw : raw.substr(1));
        open->old_lines.push_back(text);
        open->new_lines.push_back(text);
        open->lines.push_back({HunkLine::Kind::Context, std::move(text)});
      } else if (raw.front() == '+') {
        open->new_lines.emplace_back(raw.substr(1));
        open->lines.push_back({HunkLine::Kind::Added, std::string(raw.substr(1))});
      } else if (raw.front() == '-') {
        open->old_lines.emplace_back(raw.substr(1));
        open->lines.push_back({HunkLine::Kind::Removed, std::string(raw.substr(1))});
      } else {
        return fmt::format("line {}: a line in an update starts with a space, - or +: {}", i_ + 1, quoted_form(raw));
      }
    }
    close(open, up.hunks);
    if (up.hunks.empty() && !up.move_to) return fmt::format("the update of {} changes nothing", up.path);
    return up;
  }

  const PatchLines& lines_;
  std::size_t i_;
  std::size_t end_;
};

}  // namespace

std::variant<std::vector<PatchOp>, std::string> parse_patch(std::string_view text) {
  PatchLines lines = patch_lines(text);
  std::optional<std::size_t> first, last;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first) return std::string("the patch is empty");
  if (trim_white_space(lines[*first]) != "*** Begin Patch") return std::string("a patch starts with \"*** Begin Patch\"");
  if (*last == *first || trim_white_space(lines[*last]) != "*** End Patch")
    return std::string("a patch ends with \"*** End Patch\"");
  return Reader(lines, *first + 1, *last).run();
}

std::vector<std::string> patch_file_paths(std::string_view patch) {
  std::vector<std::string> out;
  auto parsed = parse_patch(patch);
  auto* ops = std::get_if<std::vector<PatchOp>>(&parsed);
  if (!ops) return out;
  for (const PatchOp& op : *ops) {
    if (const auto* add = std::get_if<PatchAdd>(&op)) out.push_back(add->path);
    if (const auto* del = std::get_if<PatchDelete>(&op)) out.push_back(del->path);
    if (const auto* update = std::get_if<PatchUpdate>(&op)) {
      out.push_back(update->path);
      if (update->move_to) out.push_back(*update->move_to);
    }
  }
  return out;
}

}  // namespace tovrin::tools
