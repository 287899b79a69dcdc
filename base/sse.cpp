// The event-stream reader's line splitting and field handling, and event formatting.
#include "base/sse.hpp"

#include <utility>

namespace tovrin::sse {

namespace {

std::string_view drop_one_space(std::string_view v) {
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

std::string without_line_breaks(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Calls `f` with each line of `text`, splitting at LF, CRLF and lone CR; an empty text is one
// empty line.
template <class F>
void each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  for (;;) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    f(text.substr(pos, end - pos));
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
}

}  // namespace

std::vector<Item> Reader::feed(std::string_view chunk) {
  size_t pos = 0;
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk.front() == '\n') pos = 1;
  }
  while (pos < chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(pos));
      break;
    }
    if (partial_.empty()) {
      take_line(chunk.substr(pos, end - pos));
    } else {
      partial_.append(chunk.substr(pos, end - pos));
      take_line(partial_);
      partial_.clear();
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) after_cr_ = true;
      else if (chunk[pos] == '\n') ++pos;
    }
  }
  return std::exchange(out_, {});
}

std::vector<Item> Reader::finish() {
  if (!partial_.empty()) {
    take_line(partial_);
    partial_.clear();
  }
  dispatch();
  after_cr_ = false;
  return std::exchange(out_, {});
}

void Reader::take_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') {
    out_.push_back(Comment{std::string(drop_one_space(line.substr(1)))});
    return;
  }
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view() : drop_one_space(line.substr(colon + 1));
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_.assign(value);
  } else if (field == "id") {
    // An id holding NUL is ignored, as browsers do.
    if (value.find('\0') == std::string_view::npos) id_ = std::string(value);
  }
}

void Reader::dispatch() {
  if (has_data_) out_.push_back(Event{std::move(name_), std::move(data_), std::move(id_)});
  name_.clear();
  data_.clear();
  id_.reset();
  has_data_ = false;
}

std::string format_event(std::string_view name, std::string_view data,
                         std::optional<std::string_view> id) {
  std::string out;
  out.reserve(data.size() + name.size() + 16);
  if (!name.empty()) out += "event: " + without_line_breaks(name) + "\n";
  if (id) out += "id: " + without_line_breaks(*id) + "\n";
  each_line(data, [&](std::string_view line) {
    out += "data: ";
    out.append(line);
    out += '\n';
  });
  out += '\n';
  return out;
}

std::string format_comment(std::string_view text) {
  std::string out;
  each_line(text, [&](std::string_view line) {
    out += ": ";
    out.append(line);
    out += '\n';
  });
  return out;
}

}  // namespace tovrin::sse
