// Reading a language server's output: Content-Length framing with bounded header
// lines, header counts and body sizes, and the short texts that say why a server
// can't be read; file addresses both ways.
#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cli/agent/lsp/wire.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLspHeaderLineLimit = 1025;  // bytes, the line feed included
constexpr unsigned kLspHeaderCountLimit = 16;

bool lsp_name_has_white_space(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size())
    if (is_white_space(decode_utf8_at(name, pos))) return true;
  return false;
}

std::string lsp_not_json_reason(const std::string& body) {
  Result<json::Json> parsed = json::parse_strict(body, json::RepeatedKey::keep_last);
  return fmt::format("it sent a message that isn't JSON ({})", parsed ? std::string("unreadable") : parsed.error().text());
}

}  // namespace

std::optional<std::string> LspFrames::take_header(std::string_view line) {
  if (!is_valid_utf8(line)) return std::string("it wrote bytes that aren't an LSP header");
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (!header_seen_) return std::nullopt;  // blank lines between messages
    if (!length_) return std::string("it sent a message without its length");
    in_body_ = true;
    body_.clear();
    body_.reserve(std::size_t(*length_));
    return std::nullopt;
  }
  header_seen_ = true;
  if (++headers_ > kLspHeaderCountLimit) return std::string("it wrote more headers than LSP has");
  const std::size_t colon = line.find(':');
  const std::string_view name = colon == std::string_view::npos ? line : trim_white_space(line.substr(0, colon));
  if (colon == std::string_view::npos || lsp_name_has_white_space(name))
    return "it wrote something that isn't LSP: " + lsp_quote_cut(line);
  if (ascii_lower(name) != "content-length") return std::nullopt;
  const std::string_view value = trim_white_space(line.substr(colon + 1));
  std::optional<std::uint64_t> n = plus_decimal_u64(value);
  if (!n) return "its message length isn't a number: " + lsp_quote_cut(value);
  if (*n > kLspMessageLimit) return fmt::format("it sent a message of {} bytes, more than tovrin code reads", *n);
  length_ = n;
  return std::nullopt;
}

LspFrames::Fed LspFrames::feed(std::string_view bytes) {
  Fed out;
  while (!ended_ && !bytes.empty()) {
    if (in_body_) {
      const std::size_t want = std::size_t(*length_) - body_.size();
      const std::size_t take = std::min(want, bytes.size());
      body_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (body_.size() < *length_) break;
      if (!nlohmann::json::accept(body_)) {
        out.ended = lsp_not_json_reason(body_);
        ended_ = true;
        break;
      }
      out.bodies.push_back(std::move(body_));
      body_.clear();
      in_body_ = false;
      header_seen_ = false;
      headers_ = 0;
      length_.reset();
      continue;
    }
    const std::size_t nl = bytes.find('\n');
    const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (line_.size() + take > kLspHeaderLineLimit || (nl == std::string_view::npos && line_.size() + take == kLspHeaderLineLimit)) {
      // The line read so far is kept as a byte-by-byte read would have kept it
      // (all but its 1,025th byte), so the end reads "inside a message" however
      // the output was cut.
      line_.append(bytes.substr(0, kLspHeaderLineLimit - 1 - line_.size()));
      out.ended = "it wrote a header line too long to be LSP";
      ended_ = true;
      break;
    }
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (nl == std::string_view::npos) break;
    std::string line = std::move(line_);
    line_.clear();
    if (std::optional<std::string> reason = take_header(line)) {
      out.ended = std::move(reason);
      ended_ = true;
    }
  }
  return out;
}

std::string LspFrames::at_end() const {
  if (in_body_ || header_seen_ || !line_.empty()) return "its output ended inside a message";
  return "it ended";
}

namespace {

// Whether `"key"` is written somewhere in the text with a value (white space
// and a colon between) that `is` says yes to, given the text from the value
// on: a look at the text, not a parse.
template <class Is>
bool key_written_with(std::string_view body, std::string_view key, Is is) {
  const std::string quoted = fmt::format("\"{}\"", key);
  for (std::size_t at = body.find(quoted); at != std::string_view::npos; at = body.find(quoted, at + 1)) {
    std::size_t i = at + quoted.size();
    auto skip_blanks = [&] {
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    };
    skip_blanks();
    if (i >= body.size() || body[i] != ':') continue;
    ++i;
    skip_blanks();
    if (is(body.substr(i))) return true;
  }
  return false;
}

}  // namespace

std::string lsp_message_normalized(std::string body) {
  // The server's notices and requests are the many messages (its diagnostics
  // among them): one that is plainly JSON-RPC 2.0, with params only of an
  // object or a list, goes on unparsed.
  const bool names_method = body.find("\"method\"") != std::string::npos;
  const auto is_two = [](std::string_view v) { return v.starts_with("\"2.0\""); };
  const auto neither_object_nor_list = [](std::string_view v) { return !v.starts_with('{') && !v.starts_with('['); };
  const auto not_text = [](std::string_view v) { return !v.starts_with('"'); };
  const auto is_null = [](std::string_view v) { return v.starts_with("null"); };
  if (names_method && key_written_with(body, "jsonrpc", is_two) && !key_written_with(body, "params", neither_object_nor_list) &&
      !key_written_with(body, "method", not_text) && !key_written_with(body, "id", is_null))
    return body;
  std::optional<json::Json> m = json::parse_or_none(body);
  if (!m || !m->is_object()) return body;
  const json::Json* method = json::member_at(*m, "method");
  const json::Json* id = json::member_at(*m, "id");
  // A notice has no "id" at all: a "method" beside an "id" of null, like one
  // that isn't a text, makes no notice or request, and the message is read as
  // an answer (one without an id, which answers nothing).
  if (method && method->is_string() && !(id && id->is_null())) {
    // A notice or request is taken whatever its "jsonrpc" says, and params that
    // are neither an object nor a list count as none.
    json::Json out = *m;
    out["jsonrpc"] = "2.0";
    if (const json::Json* params = json::member_at(out, "params"); params && !params->is_object() && !params->is_array())
      out.erase("params");
    if (out == *m) return body;
    return json::dump_compact(out);
  }
  if ((!id || id->is_null()) && !method) return body;
  json::Json out{{"jsonrpc", "2.0"}, {"id", id ? *id : json::Json()}};
  if (const json::Json* e = json::member_at(*m, "error"); e && !e->is_null()) {
    const json::Json* code = e->is_object() ? json::member_at(*e, "code") : nullptr;
    const std::string* words = e->is_object() ? json::string_at(*e, "message") : nullptr;
    out["error"] = json::Json{{"code", code && code->is_number_integer() ? *code : json::Json(-32603)},
                              {"message", words ? *words : std::string()}};
  } else {
    const json::Json* result = json::member_at(*m, "result");
    out["result"] = result ? *result : json::Json();
  }
  if (out == *m) return body;
  return json::dump_compact(out);
}

std::string lsp_frame(std::string_view compact_json) { return jsonrpc::content_length_frame(compact_json); }

std::string lsp_frame(const json::Json& value) { return lsp_frame(std::string_view(json::dump_compact(value))); }

std::string lsp_quote_cut(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out = "\"";
  std::size_t pos = 0, kept = 0;
  while (pos < valid.size() && kept < 60) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(valid, pos);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    out.append(valid, start, pos - start);
    ++kept;
  }
  return out + "\"";
}

std::string first_line_cut(std::string_view text) {
  for (std::string_view line : text_lines_without_cr(text)) {
    const std::string clean = outside_line(line);
    const std::string_view trimmed = trim_white_space(clean);
    if (trimmed.empty()) continue;
    return std::string(trim_white_space_end(first_chars(trimmed, 160)));
  }
  return {};
}

std::optional<std::string> lsp_file_uri(const fs::path& path) {
  const std::string& p = path.native();
  if (p.empty() || p.front() != '/') return std::nullopt;
  // The URL standard's path percent-encode set for a file path's segments: controls, bytes
  // outside ASCII, a space, " # < > ? ^ ` { }, and "%" and the backslash so that they stay themselves.
  static constexpr std::string_view kEncoded = " \"#<>?^`{}%\\";
  std::string out = "file://";
  for (unsigned char c : p) {
    const bool plain = c > 0x20 && c < 0x7F && kEncoded.find(char(c)) == std::string_view::npos;
    if (plain) out.push_back(char(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::variant<std::string, std::string> lsp_file_uri_or_error(const fs::path& path) {
  if (std::optional<std::string> uri = lsp_file_uri(path)) return std::variant<std::string, std::string>(std::in_place_index<0>, *uri);
  return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                fmt::format("{} has no file address", to_valid_utf8(path.native())));
}

std::optional<fs::path> lsp_uri_path(std::string_view uri) {
  if (uri.size() < 5 || ascii_lower(uri.substr(0, 5)) != "file:") return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = ascii_lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  if (std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() + 0 && std::isxdigit((unsigned char)rest[i + 1]) &&
        std::isxdigit((unsigned char)rest[i + 2])) {
      path.push_back(char(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path).lexically_normal();
}

}  // namespace tovrin::agent::lsp
