// What the model and the person are told about a `write` call that the
// answer's length limit cut short, read from the arguments as far as they came.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent {

namespace {

// What arrived of a write call's arguments.
struct ArrivedWrite {
  std::optional<std::string> path;
  bool append = false;
  bool content_arrived = false;
  std::uint64_t newlines = 0;
  bool ends_with_newline = false;
  bool any_char = false;
};

class ArgumentsScan {
 public:
  explicit ArgumentsScan(std::string_view text) : t_(text) {}

  ArrivedWrite run() {
    ArrivedWrite out;
    skip_space();
    if (!take('{')) return out;
    while (at_ < t_.size()) {
      skip_space();
      if (take(',')) continue;
      if (peek() != '"') return out;
      std::string key;
      if (!string_value(&key, nullptr)) return out;
      skip_space();
      if (!take(':')) return out;
      skip_space();
      if (peek() == '"') {
        std::string value;
        const bool content = key == "content";
        if (content) out.content_arrived = true;
        const bool closed = string_value(content ? nullptr : &value, content ? &out : nullptr);
        if (key == "path") out.path = value;
        if (!closed) return out;
      } else if (t_.substr(at_).starts_with("true")) {
        if (key == "append") out.append = true;
        at_ += 4;
      } else {
        skip_other();
      }
    }
    return out;
  }

 private:
  char peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }
  // Reads a string from its opening quote; gives whether it closed. Its text
  // goes to `out`, or its line count to `lines`.
  bool string_value(std::string* out, ArrivedWrite* lines) {
    ++at_;
    while (at_ < t_.size()) {
      char c = t_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_ >= t_.size()) return false;
        const char e = t_[at_++];
        c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        if (e == 'u') {
          at_ = std::min(t_.size(), at_ + 4);
          c = '?';
        }
      }
      if (out) out->push_back(c);
      if (lines && c != '\r') {
        if (c == '\n') ++lines->newlines;
        lines->ends_with_newline = c == '\n';
        lines->any_char = true;
      }
    }
    return false;
  }
  void skip_other() {
    int depth = 0;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c == '"') {
        if (!string_value(nullptr, nullptr)) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return;
        --depth;
      }
      if (c == ',' && depth == 0) return;
      ++at_;
    }
  }

  std::string_view t_;
  std::size_t at_ = 0;
};

}  // namespace

std::pair<std::string, std::string> turn_length_limit_note(const ToolCall& call, std::uint32_t answer_tokens) {
  const ArrivedWrite arrived = ArgumentsScan(call.arguments).run();
  const std::string path = arrived.path.value_or("a file");
  std::string where = "while writing";
  if (arrived.content_arrived) {
    const std::uint64_t lines = arrived.newlines + (arrived.any_char && !arrived.ends_with_newline ? 1 : 0);
    where = fmt::format("{} {} into", format_thousands(lines), lines == 1 ? "line" : "lines");
  }
  const std::string limit = format_thousands(answer_tokens);
  if (!arrived.append)
    return {fmt::format("Your call to write {} was cut off at the answer's length limit ({} tokens) and wasn't run, so "
                        "nothing was written. Write a long file in parts, at most 400 lines a part: its first part "
                        "with write, then each next part with write and `append`: true.",
                        path, limit),
            fmt::format("the answer reached its length limit ({} tokens) {} {}: nothing was written, and it's asked "
                        "for in parts of at most 400 lines",
                        limit, where, path)};
  return {fmt::format("Your call to add to {} was cut off at the answer's length limit ({} tokens) and wasn't run, so "
                      "nothing was added. Add it in smaller parts, at most 400 lines a part, each with write and "
                      "`append`: true.",
                      path, limit),
          fmt::format("the answer reached its length limit ({} tokens) {} a part for {}: nothing was added, and "
                      "smaller parts are asked for",
                      limit, where, path)};
}

}  // namespace tovrin::agent
