#include "cli/agent/turn/event.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "cli/agent/turn/event_fields.hpp"

namespace tovrin::agent {
namespace {

using event_fields::fields;

constexpr std::array<std::string_view, std::variant_size_v<Event>> kTypeWords{
    "task_started",       "step_started",    "text",          "tool_call",         "tool_result",
    "edit",               "testing",         "ran",           "output",            "background_started",
    "background_ended",   "question",        "context",       "context_map",       "context_summarised",
    "web_read",           "step_done",       "note",          "helper_started",    "helper_step",
    "helper_done",        "trust",           "memory",        "run_files_changed", "task_done",
    "answer_checked",     "plan",            "goal",          "skill",             "skill_draft",
};

// ---- writing ----

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const char32_t ch = decode_utf8_at(text, i);  // invalid bytes become U+FFFD
      if (ch <= 0x9F) {
        // C1 controls are escaped too, so a line shown on a terminal stays inert.
        out += "\\u00";
        out.push_back(kHex[ch >> 4]);
        out.push_back(kHex[ch & 0xF]);
      } else {
        append_utf8(out, ch);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

template <class N>
void write_integer(std::string& out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double, always with a fraction
// or an exponent (3 is "3.0"); null when not finite.
void write_seconds(std::string& out, double seconds) {
  if (!std::isfinite(seconds)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value) {
    key_(key);
    write(value);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) (*this)(key, *value);
  }
  template <class T>
  void nullable(std::string_view key, const std::optional<T>& value) {
    key_(key);
    if (value) {
      write(*value);
    } else {
      out_ += "null";
    }
  }
  void only_true(std::string_view key, bool flag) {
    if (flag) (*this)(key, true);
  }
  template <class T>
  void unless_empty(std::string_view key, const std::vector<T>& list) {
    if (!list.empty()) (*this)(key, list);
  }
  void seconds(std::string_view key, double value) {
    key_(key);
    write_seconds(out_, value);
  }

  template <class T>
  void record(const T& value) {
    const bool was_first = first_;
    first_ = true;
    out_.push_back('{');
    fields(*this, value);
    out_.push_back('}');
    first_ = was_first;
  }
  void type(std::string_view word) {
    out_ += "{\"type\":";
    write_string(out_, word);
    first_ = false;
  }

 private:
  void key_(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, key);
    out_.push_back(':');
  }
  void write(const std::string& s) { write_string(out_, s); }
  void write(bool b) { out_ += b ? "true" : "false"; }
  void write(char c) { write_string(out_, std::string_view(&c, 1)); }
  void write(std::uint32_t n) { write_integer(out_, n); }
  void write(std::uint64_t n) { write_integer(out_, n); }
  void write(std::int32_t n) { write_integer(out_, n); }
  // A call's arguments hold the model's strings: DEL and the C1 controls are
  // escaped there as in every other string of the line.
  void write(const json::Json& value) { out_ += json::escape_del_and_c1(json::dump_compact(value)); }
  void write(const std::pair<std::uint64_t, std::uint64_t>& pair) {
    out_.push_back('[');
    write_integer(out_, pair.first);
    out_.push_back(',');
    write_integer(out_, pair.second);
    out_.push_back(']');
  }
  void write(const MemoryProposal& p) {
    out_.push_back('[');
    write_integer(out_, p.id);
    out_.push_back(',');
    write_string(out_, p.kind);
    out_.push_back(',');
    write_string(out_, p.text);
    out_.push_back(']');
  }
  template <class T>
  void write(const std::vector<T>& list) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      write(list[i]);
    }
    out_.push_back(']');
  }
  template <class T>
    requires std::is_class_v<T>
  void write(const T& value) {
    write_json(value, out_);
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

template <class R>
void write_json(const R& record, std::string& out) {
  Writer writer(out);
  writer.record(record);
}
template void write_json(const StepTokens&, std::string&);
template void write_json(const ContextPart&, std::string&);
template void write_json(const ContextMapPart&, std::string&);
template void write_json(const PageLink&, std::string&);
template void write_json(const RunFileEntry&, std::string&);
template void write_json(const StepUsage&, std::string&);
template void write_json(const Moved&, std::string&);
template void write_json(const tools::ToolCall&, std::string&);

namespace {

// A record's value for a record line: the same keys, by the same rules, as
// `write_json` writes them (a JSON value keeps its keys sorted).
class ValueBuilder {
 public:
  explicit ValueBuilder(json::Json& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value) {
    out_[std::string(key)] = of(value);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) (*this)(key, *value);
  }
  template <class T>
  void nullable(std::string_view key, const std::optional<T>& value) {
    out_[std::string(key)] = value ? of(*value) : json::Json(nullptr);
  }
  void only_true(std::string_view key, bool flag) {
    if (flag) (*this)(key, true);
  }
  template <class T>
  void unless_empty(std::string_view key, const std::vector<T>& list) {
    if (!list.empty()) (*this)(key, list);
  }

  template <class T>
  static json::Json of(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      return json::Json(to_valid_utf8(value));
    } else if constexpr (std::is_class_v<T>) {
      json::Json object = json::Json::object();
      ValueBuilder inner(object);
      fields(inner, value);
      return object;
    } else {
      return json::Json(value);
    }
  }
  template <class T>
  static json::Json of(const std::vector<T>& list) {
    json::Json array = json::Json::array();
    for (const T& item : list) array.push_back(of(item));
    return array;
  }

 private:
  json::Json& out_;
};

}  // namespace

json::Json to_json_value(const StepTokens& record) { return ValueBuilder::of(record); }
json::Json to_json_value(const ContextMapPart& record) { return ValueBuilder::of(record); }
json::Json to_json_value(const PageLink& record) { return ValueBuilder::of(record); }
json::Json to_json_value(const RunFileEntry& record) { return ValueBuilder::of(record); }

namespace {

// ---- reading ----

template <class T>
constexpr bool is_vector = false;
template <class T>
constexpr bool is_vector<std::vector<T>> = true;

class Reader {
 public:
  Reader(const json::Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  template <class T>
  void operator()(std::string_view key, T& value) {
    if (!ok()) return;
    const json::Json* v = find(key);
    if (!v) {
      if constexpr (!is_vector<T>) status_ = std::unexpected(missing(key));
      return;
    }
    read(*v, value, child(key));
  }
  template <class T>
  void optional(std::string_view key, std::optional<T>& value) {
    const json::Json* v = find(key);
    if (!ok() || !v || v->is_null()) return;
    T inner{};
    read(*v, inner, child(key));
    if (ok()) value = std::move(inner);
  }
  template <class T>
  void nullable(std::string_view key, std::optional<T>& value) {
    optional(key, value);
  }
  void only_true(std::string_view key, bool& flag) {
    if (const json::Json* v = find(key); ok() && v) read(*v, flag, child(key));
  }
  template <class T>
  void unless_empty(std::string_view key, std::vector<T>& list) {
    (*this)(key, list);
  }
  void seconds(std::string_view key, double& value) {
    const json::Json* v = find(key);
    if (!ok()) return;
    if (!v) {
      status_ = std::unexpected(missing(key));
    } else if (v->is_null()) {
      value = std::numeric_limits<double>::quiet_NaN();
    } else {
      read(*v, value, child(key));
    }
  }

  Status status() const { return status_; }

 private:
  bool ok() const { return status_.has_value(); }
  const json::Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::string child(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  Error missing(std::string_view key) const {
    Error e("missing field `" + std::string(key) + "`");
    if (!path_.empty()) e.context("in `" + path_ + "`");
    return e;
  }

  template <class T>
  void leaf(const json::Json& v, T& value, const std::string& path) {
    auto r = json::read<T>(v, path);
    if (r) {
      value = std::move(*r);
    } else {
      status_ = std::unexpected(std::move(r).error());
    }
  }
  void read(const json::Json& v, std::string& value, const std::string& path) { leaf(v, value, path); }
  void read(const json::Json& v, bool& value, const std::string& path) { leaf(v, value, path); }
  void read(const json::Json& v, double& value, const std::string& path) { leaf(v, value, path); }
  void read(const json::Json& v, std::uint32_t& value, const std::string& path) { leaf(v, value, path); }
  void read(const json::Json& v, std::uint64_t& value, const std::string& path) { leaf(v, value, path); }
  void read(const json::Json& v, std::int32_t& value, const std::string& path) { leaf(v, value, path); }
  void read(const json::Json& v, json::Json& value, const std::string&) { value = v; }
  void read(const json::Json& v, char& value, const std::string& path) {
    std::string s;
    leaf(v, s, path);
    if (ok() && s.size() != 1) status_ = std::unexpected(json::at_field(json::invalid_value(v, "one character"), path));
    if (ok()) value = s[0];
  }
  void read(const json::Json& v, MemoryProposal& p, const std::string& path) {
    if (!v.is_array() || v.size() != 3) {
      status_ = std::unexpected(json::at_field(json::invalid_type(v, "[id, kind, text]"), path));
      return;
    }
    leaf(v[0], p.id, path + "[0]");
    if (ok()) leaf(v[1], p.kind, path + "[1]");
    if (ok()) leaf(v[2], p.text, path + "[2]");
  }
  template <class T>
  void read(const json::Json& v, std::vector<T>& list, const std::string& path) {
    if (!v.is_array()) {
      status_ = std::unexpected(json::at_field(json::invalid_type(v, "a sequence"), path));
      return;
    }
    list.clear();
    for (std::size_t i = 0; i < v.size() && ok(); ++i) {
      T item{};
      read(v[i], item, path + "[" + std::to_string(i) + "]");
      list.push_back(std::move(item));
    }
  }
  template <class T>
    requires std::is_class_v<T>
  void read(const json::Json& v, T& value, const std::string& path) {
    if (!v.is_object()) {
      status_ = std::unexpected(json::at_field(json::invalid_type(v, "a map"), path));
      return;
    }
    Reader inner(v, path);
    fields(inner, value);
    if (!inner.ok()) status_ = inner.status_;
  }

  const json::Json& object_;
  std::string path_;
  Status status_;
};

template <std::size_t I = 0>
Result<Event> read_kind(std::string_view word, const json::Json& value) {
  if constexpr (I == std::variant_size_v<Event>) {
    return fail("unknown event type \"" + std::string(word) + "\"");
  } else {
    if (kTypeWords[I] != word) return read_kind<I + 1>(word, value);
    std::variant_alternative_t<I, Event> kind{};
    Reader reader(value, "");
    fields(reader, kind);
    if (auto st = reader.status(); !st) return std::unexpected(std::move(st).error());
    return Event(std::in_place_index<I>, std::move(kind));
  }
}

}  // namespace

std::string_view event_type_word(const Event& event) { return kTypeWords[event.index()]; }

std::string model_place_words(std::string_view key) {
  constexpr std::string_view kServer = "your server ";
  constexpr std::string_view kGroup = "grove ";
  if (key == "Dozovo") return "public network";
  if (key.starts_with(kServer) && !trim_white_space(key.substr(kServer.size())).empty()) return "your server";
  if (key.starts_with(kGroup)) return "group " + std::string(key.substr(kGroup.size()));
  return std::string(key);
}

Event turn_note_info(std::string_view text) { return events::Note{"info", std::string(text)}; }
Event turn_note_error(std::string_view text) { return events::Note{"error", std::string(text)}; }

void event_line_write(const Event& event, std::string& out) {
  Writer writer(out);
  writer.type(event_type_word(event));
  std::visit([&](const auto& kind) { fields(writer, kind); }, event);
  out.push_back('}');
}

std::string event_json_write(const Event& event) {
  std::string out;
  out.reserve(128);
  event_line_write(event, out);
  return out;
}

std::string event_json_from_window(std::string line) {
  if (line.empty() || line.back() != '}') return line;
  line.pop_back();
  line += ",\"origin\":\"window\"}";
  return line;
}

Result<Event> event_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "an event object"));
  const std::string* type = json::string_at(value, "type");
  if (!type) return fail("an event line needs a \"type\" string");
  return read_kind(*type, value);
}

Result<Event> event_line_read(std::string_view line) {
  auto value = json::parse_strict(line);
  if (!value) return std::unexpected(std::move(value).error());
  return event_from_json(*value);
}

std::string note_line_text(const events::Note& note, bool json_lines) {
  if (json_lines) return event_json_from_window(event_json_write(Event(note)));
  return "  " + note.message;
}

}  // namespace tovrin::agent
