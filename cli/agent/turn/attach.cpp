// Files that go with the person's message.
#include "cli/agent/turn/attach.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/pictures.hpp"

namespace tovrin::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostLines = 2'000;
constexpr std::size_t kMostBytes = 60'000;
constexpr std::size_t kTextProbe = 8'192;
constexpr std::size_t kRangeWithoutEnd = 250;

using Attached = std::variant<MessageAttachment, std::string>;

// An unsigned decimal number, a leading "+" allowed; none when it doesn't read.
std::optional<std::size_t> range_number(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> file_lines(std::string_view bytes) {
  const std::string text = to_valid_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The first and last line a range asks for, within the file's lines.
std::pair<std::size_t, std::size_t> line_span(std::optional<std::string_view> range, std::size_t count) {
  if (!range) return {1, count};
  const std::size_t dash = range->find('-');
  const std::string_view start_text = range->substr(0, dash);
  const std::string_view end_text = dash == std::string_view::npos ? std::string_view() : range->substr(dash + 1);
  std::size_t start = range_number(start_text).value_or(1);
  if (start == 0) start = 1;
  const std::optional<std::size_t> end_read = range_number(end_text);
  std::size_t end = end_read ? *end_read : start + (kRangeWithoutEnd - 1);
  end = std::min(std::max(end, start), count);
  return {start, end};
}

MessageAttachment attachment_of(std::string_view path_text, std::optional<std::string_view> range,
                                fs::path path, std::string content) {
  const std::vector<std::string> lines = file_lines(content);
  const auto [start, end] = line_span(range, lines.size());
  std::string gathered;
  std::size_t count = 0;
  for (std::size_t n = start; n <= end && n <= lines.size() && count < kMostLines; ++n) {
    const std::string& line = lines[n - 1];
    if (gathered.size() + line.size() > kMostBytes) break;
    gathered += fmt::format("{}\t{}\n", n, line);
    ++count;
  }
  const std::size_t last = count == 0 ? start : start + count - 1;
  const std::uint64_t tokens = bytes_token_estimate(gathered.size());
  MessageAttachment out;
  out.text = fmt::format("\n\n(Attached by the person: {}, lines {} to {}.)\n{}", path_text, start, last, gathered);
  out.note = fmt::format("attached {}, lines {} to {} (about {} tokens)", path_text, start, last, tokens);
  out.path = std::move(path);
  out.content = std::move(content);
  return out;
}

}  // namespace

std::variant<MessageAttachment, std::string> message_file_attachment(const tools::ToolContext& ctx,
                                                                     std::string_view path_text,
                                                                     std::optional<std::string_view> range) {
  const auto where = tools::resolve_project_path(ctx, path_text);
  if (const auto* why = std::get_if<std::string>(&where))
    return fmt::format("@{}: {}", path_text, tools::rozadu_words_for_person(*why));
  const fs::path& path = std::get<fs::path>(where);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)))
    return fmt::format("@{} isn't a file here, so nothing was attached", path_text);
  if (tools::secret_file_name(path))
    return fmt::format("@{} usually holds secrets, so it wasn't attached; tovrin code asks before reading it",
                       path_text);
  Result<std::string> content = tools::read_beneath(ctx, path);
  if (!content) return fmt::format("@{} couldn't be read", path_text);
  const std::string_view probe = std::string_view(*content).substr(0, kTextProbe);
  if (probe.find('\0') != std::string_view::npos) return fmt::format("@{} isn't text, so it wasn't attached", path_text);
  return attachment_of(path_text, range, path, std::move(*content));
}

MentionAttachments shaped_attach_mentions(const tools::ToolContext& ctx, std::string_view text) {
  MentionAttachments out;
  std::vector<std::string_view> seen;
  for (std::string_view word : split_white_space(text)) {
    const std::optional<std::string_view> name = at_word_name(word);
    if (!name || name->empty()) continue;
    if (std::find(seen.begin(), seen.end(), *name) != seen.end()) continue;
    seen.push_back(*name);
    const std::size_t hash = name->find('#');
    const std::string_view file = name->substr(0, hash);
    std::optional<std::string_view> range;
    if (hash != std::string_view::npos) range = name->substr(hash + 1);
    // A picture named without a range goes as a picture, with the message's pictures.
    if (!range && mention_picture_path(ctx, std::string(file))) continue;
    Attached got = message_file_attachment(ctx, file, range);
    if (auto* why = std::get_if<std::string>(&got)) {
      out.notes.push_back(std::move(*why));
      continue;
    }
    MessageAttachment& attached = std::get<MessageAttachment>(got);
    out.text += attached.text;
    out.notes.push_back(attached.note);
    out.attached.push_back(std::move(attached));
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> turn_attach_named_files(tools::ToolContext& ctx,
                                                                         std::string_view text) {
  MentionAttachments got = shaped_attach_mentions(ctx, text);
  for (const MessageAttachment& file : got.attached) tools::note_file_seen(ctx, file.path, file.content);
  return {std::move(got.text), std::move(got.notes)};
}

std::vector<MessageAttachment> pending_file_attachments(const TurnState& state, std::string_view text) {
  std::vector<std::string_view> named;
  for (std::string_view word : split_white_space(text))
    if (const std::optional<std::string_view> name = at_word_name(word)) named.push_back(*name);
  std::vector<MessageAttachment> out;
  for (const std::string& path : state.added) {
    if (std::find(named.begin(), named.end(), path) != named.end()) continue;
    Attached got = message_file_attachment(state.workspace, path, std::nullopt);
    if (auto* file = std::get_if<MessageAttachment>(&got)) out.push_back(std::move(*file));
  }
  return out;
}

std::string turn_note_file_content(TurnState& state, std::string_view text, std::vector<std::string>& notes) {
  std::vector<MessageAttachment> files = pending_file_attachments(state, text);
  state.added.clear();
  std::string out;
  for (MessageAttachment& file : files) {
    tools::note_file_seen(state.workspace, file.path, file.content);
    out += file.text;
    notes.push_back(std::move(file.note));
  }
  return out;
}

}  // namespace tovrin::agent
