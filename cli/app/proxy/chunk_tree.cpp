// The chunk reader: a strict scan of one JSON text into slices, and the
// compact writing of them.
#include "cli/app/proxy/chunk_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::app::proxy {
namespace {

/// The four hex digits at `text[i]`, or nothing.
std::optional<std::uint32_t> chunk_hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

/// Valid UTF-8 written at `p` as the compact writer writes it: the seven
/// short escapes, the other control characters as \u00xx, every other byte as
/// it is. Gives the end; at most six bytes are written for each of the text.
char* chunk_escape_valid(std::string_view text, char* p) {
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(p, text.data() + run, i - run);
    p += i - run;
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default:
        std::memcpy(p, "u00", 3);
        p[3] = kHex[c >> 4];
        p[4] = kHex[c & 0xF];
        p += 5;
    }
  }
  std::memcpy(p, text.data() + run, text.size() - run);
  return p + (text.size() - run);
}

/// A string of any bytes written at `p` (room for six bytes each, and two).
char* chunk_write_string(std::string_view text, char* p) {
  if (!is_valid_utf8(text)) {
    // The writer's own replacement of invalid bytes, for the rare text that has them.
    const std::string written = json::dump_compact(json::Json(std::string(text)));
    std::memcpy(p, written.data(), written.size());
    return p + written.size();
  }
  *p++ = '"';
  p = chunk_escape_valid(text, p);
  *p++ = '"';
  return p;
}

}  // namespace

void write_chunk_string(std::string_view text, std::string& out) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + 6 * text.size() + 2,
                           [&](char* data, std::size_t) { return chunk_write_string(text, data + old) - data; });
}

bool ChunkTree::read(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return false;
  source_ = text;
  at_ = 0;
  nodes_.clear();
  links_.clear();
  open_.clear();
  decoded_.clear();
  replaced_.clear();
  skip_space();
  if (!value(0)) return false;
  skip_space();
  return at_ == source_.size();
}

ChunkTree::NodeId ChunkTree::add(Kind kind, std::size_t begin, std::size_t size) {
  Node node;
  node.kind = kind;
  node.begin = static_cast<std::uint32_t>(begin);
  node.size = static_cast<std::uint32_t>(size);
  nodes_.push_back(node);
  return static_cast<NodeId>(nodes_.size() - 1);
}

void ChunkTree::skip_space() {
  while (at_ < source_.size()) {
    const char c = source_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++at_;
  }
}

bool ChunkTree::value(unsigned depth) {
  switch (peek()) {
    case '{': return depth < kDepth && object(depth + 1);
    case '[': return depth < kDepth && array(depth + 1);
    case '"': return string();
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool ChunkTree::object(unsigned depth) {
  const NodeId self = add(Kind::object, at_, 0);
  const std::size_t mark = open_.size();
  ++at_;
  skip_space();
  if (peek() == '}') {
    ++at_;
    return close(self, mark);
  }
  for (;;) {
    skip_space();
    if (peek() != '"') return false;
    const auto key = static_cast<NodeId>(nodes_.size());
    if (!string()) return false;
    skip_space();
    if (peek() != ':') return false;
    ++at_;
    skip_space();
    const auto item = static_cast<NodeId>(nodes_.size());
    if (!value(depth)) return false;
    open_.push_back({key, item});
    skip_space();
    const char next = peek();
    ++at_;
    if (next == '}') return close(self, mark);
    if (next != ',') return false;
  }
}

bool ChunkTree::array(unsigned depth) {
  const NodeId self = add(Kind::array, at_, 0);
  const std::size_t mark = open_.size();
  ++at_;
  skip_space();
  if (peek() == ']') {
    ++at_;
    return close(self, mark);
  }
  for (;;) {
    skip_space();
    const auto item = static_cast<NodeId>(nodes_.size());
    if (!value(depth)) return false;
    open_.push_back({kNone, item});
    skip_space();
    const char next = peek();
    ++at_;
    if (next == ']') return close(self, mark);
    if (next != ',') return false;
  }
}

// A container's items move from the open list to links_, an object's sorted by
// key as the document keeps them; a key met twice is left to the strict parse.
bool ChunkTree::close(NodeId container, std::size_t mark) {
  const auto first = static_cast<std::uint32_t>(links_.size());
  links_.insert(links_.end(), open_.begin() + static_cast<std::ptrdiff_t>(mark), open_.end());
  open_.resize(mark);
  Node& node = nodes_[container];
  node.first = first;
  node.count = static_cast<std::uint32_t>(links_.size() - first);
  if (node.kind != Kind::object || node.count < 2) return true;
  const auto begin = links_.begin() + first;
  std::sort(begin, links_.end(), [this](Link a, Link b) { return text(a.key) < text(b.key); });
  return std::adjacent_find(begin, links_.end(), [this](Link a, Link b) { return text(a.key) == text(b.key); }) ==
         links_.end();
}

bool ChunkTree::string() {
  const std::size_t begin = ++at_;
  bool escaped = false;
  bool past_ascii = false;
  for (;;) {
    if (at_ >= source_.size()) return false;
    const unsigned char c = static_cast<unsigned char>(source_[at_]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (!escape()) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      past_ascii |= c >= 0x80;
      ++at_;
    }
  }
  // An escape is ASCII and never part of a character, so the raw text is valid
  // UTF-8 exactly when the characters between its escapes are.
  if (past_ascii && !is_valid_utf8(source_.substr(begin, at_ - begin))) return false;
  const NodeId self = add(Kind::string, begin, at_ - begin);
  ++at_;
  if (escaped) decode(nodes_[self]);
  return true;
}

// Checks the escape at the reading place and steps over it: a \u of a high
// surrogate only with a \u of a low one after it.
bool ChunkTree::escape() {
  const char kind = at_ + 1 < source_.size() ? source_[at_ + 1] : '\0';
  if (kind != 'u') {
    at_ += 2;
    return kind != '\0' && std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos;
  }
  const auto code = chunk_hex4(source_, at_ + 2);
  if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return false;
  at_ += 6;
  if (*code < 0xD800 || *code > 0xDBFF) return true;
  if (peek() != '\\' || at_ + 1 >= source_.size() || source_[at_ + 1] != 'u') return false;
  const auto low = chunk_hex4(source_, at_ + 2);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
  at_ += 6;
  return true;
}

// An escaped string's text, decoded into decoded_ (its escapes checked already).
void ChunkTree::decode(Node& node) {
  const std::string_view raw = source_.substr(node.begin, node.size);
  node.escaped = true;
  node.first = static_cast<std::uint32_t>(decoded_.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t slash = raw.find('\\', i);
    decoded_.append(raw.substr(i, slash - i));
    if (slash == std::string_view::npos) break;
    const char kind = raw[slash + 1];
    i = slash + 2;
    switch (kind) {
      case 'b': decoded_.push_back('\b'); break;
      case 'f': decoded_.push_back('\f'); break;
      case 'n': decoded_.push_back('\n'); break;
      case 'r': decoded_.push_back('\r'); break;
      case 't': decoded_.push_back('\t'); break;
      case 'u': {
        std::uint32_t code = *chunk_hex4(raw, i);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*chunk_hex4(raw, i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(decoded_, code);
        break;
      }
      default: decoded_.push_back(kind);  // " \ /
    }
  }
  node.count = static_cast<std::uint32_t>(decoded_.size() - node.first);
}

// An integer only: a fraction or an exponent makes a floating point number,
// which the writer writes in its own way.
bool ChunkTree::number() {
  const std::size_t begin = at_;
  const bool negative = peek() == '-';
  if (negative) ++at_;
  const std::size_t digits = at_;
  if (peek() == '0') {
    ++at_;
  } else if (peek() >= '1' && peek() <= '9') {
    while (peek() >= '0' && peek() <= '9') ++at_;
  } else {
    return false;
  }
  const char next = peek();
  if (next == '.' || next == 'e' || next == 'E') return false;
  std::uint64_t magnitude = 0;
  const char* end = source_.data() + at_;
  if (std::from_chars(source_.data() + digits, end, magnitude).ec != std::errc{}) return false;
  if (negative && magnitude > std::uint64_t{1} << 63) return false;
  add(Kind::integer, begin, at_ - begin);
  return true;
}

bool ChunkTree::literal(std::string_view word) {
  if (source_.substr(at_, word.size()) != word) return false;
  add(Kind::literal, at_, word.size());
  at_ += word.size();
  return true;
}

ChunkTree::NodeId ChunkTree::member(NodeId n, std::string_view key) const {
  const Node& node = nodes_[n];
  if (node.kind != Kind::object) return kNone;
  for (std::uint32_t i = node.first; i < node.first + node.count; ++i)
    if (text(links_[i].key) == key) return links_[i].value;
  return kNone;
}

std::string_view ChunkTree::text(NodeId n) const {
  const Node& node = nodes_[n];
  if (node.escaped) return std::string_view(decoded_).substr(node.first, node.count);
  return source_.substr(node.begin, node.size);
}

std::optional<std::uint64_t> ChunkTree::unsigned_value(NodeId n) const {
  const std::string_view digits = source_.substr(nodes_[n].begin, nodes_[n].size);
  if (digits.starts_with('-')) return digits == "-0" ? std::optional<std::uint64_t>(0) : std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

void ChunkTree::replace(NodeId n, std::string text) {
  nodes_[n].replaced = static_cast<NodeId>(replaced_.size());
  replaced_.push_back(std::move(text));
}

// Written into room enough for the whole: no value's writing is longer than its
// text (white space goes, escapes come out as long or shorter), and a
// replacement takes at most six bytes for each of its own, and its quotes.
void ChunkTree::write(std::string& out) const {
  std::size_t room = source_.size();
  for (const std::string& text : replaced_) room += 6 * text.size() + 2;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + room, [&](char* data, std::size_t) { return write_node(root(), data + old) - data; });
}

char* ChunkTree::write_node(NodeId n, char* p) const {
  const Node& node = nodes_[n];
  const std::string_view raw = source_.substr(node.begin, node.size);
  switch (node.kind) {
    case Kind::literal:
      std::memcpy(p, raw.data(), raw.size());
      return p + raw.size();
    case Kind::integer:
      if (raw == "-0") {
        *p = '0';
        return p + 1;
      }
      std::memcpy(p, raw.data(), raw.size());
      return p + raw.size();
    case Kind::string:
      if (node.replaced != kNone) return chunk_write_string(replaced_[node.replaced], p);
      // Unescaped text holds nothing the writer would escape: it goes as it is.
      *p++ = '"';
      if (node.escaped) {
        p = chunk_escape_valid(text(n), p);
      } else {
        std::memcpy(p, raw.data(), raw.size());
        p += raw.size();
      }
      *p++ = '"';
      return p;
    case Kind::array:
    case Kind::object: break;
  }
  const bool object = node.kind == Kind::object;
  *p++ = object ? '{' : '[';
  for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
    if (i != node.first) *p++ = ',';
    if (object) {
      p = write_node(links_[i].key, p);
      *p++ = ':';
    }
    p = write_node(links_[i].value, p);
  }
  *p++ = object ? '}' : ']';
  return p;
}

}  // namespace tovrin::app::proxy
