// Positions for the reader's errors: which line and column of the text a
// field path, an object's end or a repeated key is at.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"

namespace tovrin::json {
namespace {

// What the walk looks for: the value at `path` (or the closing brace of the
// object there), or the first key named `key` its object already holds (in the
// object at `path` when `path` is given, else in any object).
struct Target {
  std::string path;
  bool object_end = false;
  bool duplicate = false;
  std::string key;
};

// A small walk over JSON text that knows the reader's paths ("a.b[2].c"). It
// trusts the text to be JSON up to the place it looks for; on anything else it
// stops and finds nothing.
class Walk {
 public:
  Walk(std::string_view text, const Target& target) : text_(text), target_(target) {}

  std::optional<std::size_t> run() {
    value("", 0);
    return found_;
  }

 private:
  static constexpr std::size_t kMaxDepth = 512;

  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  bool done() const { return found_.has_value() || failed_; }

  // Reads a string's raw text (escapes kept as they are); false past the end.
  bool string(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\' && at_ + 1 < text_.size()) out.push_back(text_[at_++]);
      out.push_back(text_[at_]);
    }
    return false;
  }

  void value(const std::string& path, std::size_t depth) {
    space();
    if (at_ >= text_.size() || depth > kMaxDepth) return void(failed_ = true);
    if (!target_.duplicate && !target_.object_end && path == target_.path) return void(found_ = at_);
    const char c = text_[at_];
    if (c == '{') return object(path, depth);
    if (c == '[') return array(path, depth);
    if (c == '"') {
      std::string ignored;
      if (!string(ignored)) failed_ = true;
      return;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view(",]} \n\r\t").find(text_[at_]) == std::string_view::npos) ++at_;
    if (at_ == start) failed_ = true;
  }

  void object(const std::string& path, std::size_t depth) {
    ++at_;
    std::unordered_set<std::string> keys;
    space();
    if (at_ < text_.size() && text_[at_] == '}') return end_object(path);
    while (!done()) {
      space();
      const std::size_t key_at = at_;
      std::string key;
      if (!string(key)) return void(failed_ = true);
      if (target_.duplicate && !keys.insert(key).second && key == target_.key &&
          (target_.path.empty() || path == target_.path))
        return void(found_ = key_at);
      space();
      if (at_ >= text_.size() || text_[at_] != ':') return void(failed_ = true);
      ++at_;
      value(path.empty() ? key : path + "." + key, depth + 1);
      if (done()) return;
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') return end_object(path);
      failed_ = true;
    }
  }

  void end_object(const std::string& path) {
    if (target_.object_end && path == target_.path) found_ = at_;
    ++at_;
  }

  void array(const std::string& path, std::size_t depth) {
    ++at_;
    space();
    if (at_ < text_.size() && text_[at_] == ']') return void(++at_);
    for (std::size_t i = 0; !done(); ++i) {
      value(fmt::format("{}[{}]", path, i), depth + 1);
      if (done()) return;
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') return void(++at_);
      failed_ = true;
    }
  }

  std::string_view text_;
  const Target& target_;
  std::size_t at_ = 0;
  std::optional<std::size_t> found_;
  bool failed_ = false;
};

TextPosition position_of(std::string_view text, std::size_t offset) {
  TextPosition p{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++p.column;  // columns count characters, not bytes
    }
  }
  return p;
}

// The text between the first pair of backquotes after `prefix`, when `line`
// starts with it.
std::optional<std::string> quoted_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const auto end = line.rfind('`');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, end));
}

// What the reader's error points at, from its own words.
std::optional<Target> target_of(const Error& e) {
  const auto& causes = e.causes();
  if (causes.empty()) return std::nullopt;
  const std::string& inner = causes.back().message;
  std::string parent;
  for (const Cause& c : causes) {
    if (auto p = quoted_after(c.message, "in `")) parent = *p;
  }
  if (auto key = quoted_after(inner, "duplicate field `")) return Target{parent, false, true, *key};
  if (inner.starts_with("missing field `")) return Target{parent, true, false};
  if (auto key = quoted_after(inner, "unknown field `")) return Target{parent.empty() ? *key : parent + "." + *key};
  for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
    if (auto p = quoted_after(it->message, "field `")) return Target{*p};
  }
  if (inner.starts_with("invalid type: ") || inner.starts_with("invalid value: ")) return Target{""};
  return std::nullopt;
}

}  // namespace

std::optional<TextPosition> error_position(std::string_view text, const Error& error) {
  auto target = target_of(error);
  if (!target) return std::nullopt;
  auto offset = Walk(text, *target).run();
  if (!offset) return std::nullopt;
  return position_of(text, *offset);
}

Error with_position(Error error, std::string_view text) {
  if (error.message().starts_with("invalid JSON at line ")) return error;  // the parser placed it already
  if (auto p = error_position(text, error)) error.context(fmt::format("line {}, column {}", p->line, p->column));
  return error;
}

}  // namespace tovrin::json
