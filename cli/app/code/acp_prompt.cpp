// Prompts from editors: words, file links and what is left out.
#include "cli/app/code/acp_prompt.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
        hex_digit(s[i + 2]) >= 0) {
      out.push_back(char(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return to_valid_utf8(out);
}

// An optional "+" and decimal digits, within 64 bits.
std::optional<std::uint64_t> line_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

// Whether the text holds Unicode white space anywhere.
bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (is_white_space(decode_utf8_at(s, pos))) return true;
  return false;
}

}  // namespace

std::variant<FileMention, FileLeftOut, NotAFileLink> prompt_attach_mentioned_files(std::string_view address,
                                                                                   const fs::path& folder) {
  constexpr std::string_view scheme = "file://";
  if (!address.starts_with(scheme)) return NotAFileLink{};
  std::string_view rest = address.substr(scheme.size());
  std::string_view fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const std::string written = percent_decoded(rest);
  const fs::path project = canonical_or_same(folder);
  const fs::path file = canonical_or_same(fs::path(written));
  if (!inside(file, project)) return FileLeftOut{written + " is outside the project, so it wasn't attached"};
  const std::string relative = to_valid_utf8(file.lexically_relative(project).generic_string());
  if (::tovrin::tools::secret_file_name(file))
    return FileLeftOut{relative + " usually holds secrets, so it wasn't attached; tovrin code asks before reading it"};
  std::string tag, words;
  if (!fragment.empty() && fragment[0] == 'L') {
    std::string_view after = fragment.substr(1);
    const auto sep = after.find_first_of(":,-");
    const std::optional<std::uint64_t> first = line_number(after.substr(0, sep));
    if (first) {
      std::optional<std::uint64_t> last;
      if (sep != std::string_view::npos) {
        std::string_view tail = after.substr(sep + 1);
        while (!tail.empty() && tail[0] == 'L') tail.remove_prefix(1);
        last = line_number(tail);
      }
      if (last) {
        tag = fmt::format("#{}-{}", *first, *last);
        words = fmt::format(", lines {} to {}", *first, *last);
      } else {
        tag = fmt::format("#{}", *first);
        words = fmt::format(", from line {}", *first);
      }
    }
  }
  if (!has_white_space(relative)) return FileMention{"@" + relative + tag};
  return FileMention{"`" + relative + "`" + words};
}

namespace {

bool starts_with_space(std::string_view s) { return trim_white_space_start(s).size() != s.size(); }

bool ends_with_space(std::string_view s) { return trim_white_space_end(s).size() != s.size(); }

// The text built so far, and whether an attachment's text was the last added.
struct PromptJoin {
  std::string text;
  bool after_attachment = false;
};

void append_attached_text(PromptJoin& j, std::string_view item) {
  const std::string_view t = trim_white_space(item);
  if (t.empty()) return;
  if (!j.text.empty() && !ends_with_space(j.text)) j.text += ' ';
  j.text += t;
  j.after_attachment = true;
}

void append_typed_text(PromptJoin& j, std::string_view block) {
  const bool closes = !block.empty() && std::string_view(",.:;?!)").find(block.front()) != std::string_view::npos;
  if (j.after_attachment && !j.text.empty() && !ends_with_space(j.text) && !starts_with_space(block) && !closes)
    j.text += ' ';
  j.text += block;
  j.after_attachment = false;
}

std::string json_text_at(const json::Json& object, std::string_view key) {
  const json::Json* v = json::member_at(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<PromptBlock> prompt_block_read(const json::Json& b) {
  if (!b.is_object()) return std::nullopt;
  const std::string type = json_text_at(b, "type");
  PromptBlock block;
  if (type == "text") {
    block.kind = PromptBlock::Kind::text;
    block.text = json_text_at(b, "text");
  } else if (type == "image") {
    block.kind = PromptBlock::Kind::image;
  } else if (type == "audio") {
    block.kind = PromptBlock::Kind::audio;
  } else if (type == "resource_link") {
    block.kind = PromptBlock::Kind::resource_link;
    block.uri = json_text_at(b, "uri");
    block.name = json_text_at(b, "name");
  } else if (type == "resource") {
    const json::Json* r = json::member_at(b, "resource");
    if (!r || !r->is_object()) return std::nullopt;
    block.kind = PromptBlock::Kind::resource;
    block.uri = json_text_at(*r, "uri");
    block.blob = json::member_at(*r, "blob") != nullptr;
  } else {
    return std::nullopt;
  }
  return block;
}

EditorPrompt editor_prompt_text(const json::Json& blocks, const fs::path& folder) {
  EditorPrompt out;
  PromptJoin join;
  if (!blocks.is_array()) return out;
  for (const json::Json& element : blocks) {
    const std::optional<PromptBlock> read = prompt_block_read(element);
    if (!read) continue;
    const PromptBlock& b = *read;
    switch (b.kind) {
      case PromptBlock::Kind::text:
        append_typed_text(join, b.text);
        break;
      case PromptBlock::Kind::image:
        out.notes.push_back("a picture was left out: tovrin code takes words from editors");
        break;
      case PromptBlock::Kind::audio:
        out.notes.push_back("a recording was left out: tovrin code takes words from editors");
        break;
      case PromptBlock::Kind::resource_link: {
        auto got = prompt_attach_mentioned_files(b.uri, folder);
        if (const auto* m = std::get_if<FileMention>(&got)) append_attached_text(join, m->text);
        else if (const auto* n = std::get_if<FileLeftOut>(&got)) out.notes.push_back(n->note);
        else append_attached_text(join, b.name + " (" + b.uri + ")");
        break;
      }
      case PromptBlock::Kind::resource: {
        if (b.blob) {
          out.notes.push_back(fmt::format("{} isn't text, so it was left out", b.uri));
          break;
        }
        auto got = prompt_attach_mentioned_files(b.uri, folder);
        if (const auto* m = std::get_if<FileMention>(&got)) append_attached_text(join, m->text);
        else if (const auto* n = std::get_if<FileLeftOut>(&got)) out.notes.push_back(n->note);
        else out.notes.push_back(fmt::format("{} isn't a file in this project, so it was left out", b.uri));
        break;
      }
    }
  }
  out.text = std::move(join.text);
  return out;
}

}  // namespace tovrin::app::code
