// Writing, trimming and reading back host-log.jsonl.
#include "cli/app/hosting/host_events.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;
constexpr std::uint64_t kJournalCap = 1048576;

std::string event_json(const Json& v) { return json::dump_compact(v); }

std::string event_number(double v) { return std::isfinite(v) ? json::dump_compact(Json(v)) : "null"; }

template <class T>
std::string event_opt(const std::optional<T>& v) {
  return v ? event_json(Json(*v)) : "null";
}

struct FieldWriter {
  std::string& out;
  void operator()(const host_event::Started& e) const {
    out += ",\"forest\":" + std::string(e.forest ? "true" : "false") + ",\"groves\":" + event_json(Json(e.groves));
  }
  void operator()(const host_event::Network& e) const {
    out += ",\"port\":" + event_opt(e.port) + ",\"rebound\":" + (e.rebound ? "true" : "false");
  }
  void operator()(const host_event::Admitted& e) const {
    out += ",\"model\":" + event_json(Json(e.model)) + ",\"state\":" + event_json(Json(e.state)) +
           ",\"matched\":" + std::to_string(e.matched) + ",\"prompts\":" + std::to_string(e.prompts) +
           ",\"decode_tps\":" + event_number(e.decode_tps);
  }
  void operator()(const host_event::Job& e) const {
    out += ",\"prompt_tokens\":" + std::to_string(e.prompt_tokens) +
           ",\"completion_tokens\":" + std::to_string(e.completion_tokens) + ",\"ms\":" + std::to_string(e.ms);
  }
  void operator()(const host_event::Paused& e) const {
    out += ",\"why\":" + event_json(Json(e.why)) + ",\"after_ms\":" + event_opt(e.after_ms);
  }
  void operator()(const host_event::Released& e) const {
    out += ",\"why\":" + event_json(Json(e.why)) + ",\"reload_s\":" +
           (e.reload_s && std::isfinite(*e.reload_s) ? event_number(*e.reload_s) : "null");
  }
  void operator()(const host_event::Restarted& e) const {
    out += ",\"why\":" + event_json(Json(e.why)) + ",\"attempt\":" + std::to_string(e.attempt) +
           ",\"of\":" + std::to_string(e.of);
  }
  void operator()(const host_event::Serving&) const {}
  void operator()(const host_event::Stopped& e) const { out += ",\"why\":" + event_opt(e.why); }
};

// Typed reads of a line's fields: absent counts as missing, a wrong type fails.
const Json* field(const Json& o, const char* k) { return json::member_at(o, k); }
bool read_text(const Json& o, const char* k, std::string& out) {
  const Json* v = field(o, k);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool read_bool(const Json& o, const char* k, bool& out) {
  const Json* v = field(o, k);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
template <class U>
bool read_unsigned(const Json& o, const char* k, U& out) {
  const Json* v = field(o, k);
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(v->get<std::uint64_t>());
  return true;
}
// Optional fields: absent or null read as none.
template <class U>
bool read_opt_unsigned(const Json& o, const char* k, std::optional<U>& out) {
  const Json* v = field(o, k);
  if (!v || v->is_null()) return true;
  U n{};
  if (!read_unsigned(o, k, n)) return false;
  out = n;
  return true;
}

std::optional<HostEvent> event_from(const std::string& kind, const Json& o) {
  using namespace host_event;
  if (kind == "started") {
    Started e;
    const Json* g = field(o, "groves");
    if (!read_bool(o, "forest", e.forest) || !g || !g->is_array()) return std::nullopt;
    for (const Json& name : *g) {
      if (!name.is_string()) return std::nullopt;
      e.groves.push_back(name.get<std::string>());
    }
    return e;
  }
  if (kind == "network") {
    Network e;
    if (!read_opt_unsigned(o, "port", e.port) || !read_bool(o, "rebound", e.rebound)) return std::nullopt;
    return e;
  }
  if (kind == "admitted") {
    Admitted e;
    const Json* tps = field(o, "decode_tps");
    if (!read_text(o, "model", e.model) || !read_text(o, "state", e.state) || !read_unsigned(o, "matched", e.matched) ||
        !read_unsigned(o, "prompts", e.prompts) || !tps || !tps->is_number())
      return std::nullopt;
    e.decode_tps = tps->get<double>();
    return e;
  }
  if (kind == "job") {
    Job e;
    if (!read_unsigned(o, "prompt_tokens", e.prompt_tokens) || !read_unsigned(o, "completion_tokens", e.completion_tokens) ||
        !read_unsigned(o, "ms", e.ms))
      return std::nullopt;
    return e;
  }
  if (kind == "paused") {
    Paused e;
    if (!read_text(o, "why", e.why) || !read_opt_unsigned(o, "after_ms", e.after_ms)) return std::nullopt;
    return e;
  }
  if (kind == "released") {
    Released e;
    if (!read_text(o, "why", e.why)) return std::nullopt;
    if (const Json* r = field(o, "reload_s"); r && !r->is_null()) {
      if (!r->is_number()) return std::nullopt;
      e.reload_s = r->get<double>();
    }
    return e;
  }
  if (kind == "restarted") {
    Restarted e;
    if (!read_text(o, "why", e.why) || !read_unsigned(o, "attempt", e.attempt) || !read_unsigned(o, "of", e.of))
      return std::nullopt;
    return e;
  }
  if (kind == "serving") return Serving{};
  if (kind == "stopped") {
    Stopped e;
    if (const Json* w = field(o, "why"); w && !w->is_null()) {
      if (!w->is_string()) return std::nullopt;
      e.why = w->get<std::string>();
    }
    return e;
  }
  return std::nullopt;
}

// Keeps the newer half of the journal's lines (the middle one too when their count is odd).
void journal_trim(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // A read that stopped on an error holds only the journal's front: writing it
  // would throw the rest away, so the journal stays as it is for the next append.
  if (in.bad()) return;
  in.close();
  const std::size_t n = lines.size();
  std::string text;
  for (std::size_t i = n / 2; i < n; ++i) text += lines[i] + "\n";
  // Replaced whole: a host killed while trimming leaves the old journal or the new one.
  (void)files::write_private_file(path, text);
}

}  // namespace

std::string_view host_event_kind(const HostEvent& event) {
  static constexpr std::string_view kKinds[] = {"started",   "network",   "admitted", "job",    "paused",
                                                "released",  "restarted", "serving",  "stopped"};
  return kKinds[event.index()];
}

std::string host_event_line_text(const HostEventLine& line) {
  std::string out;
  out.reserve(128);
  out += "{\"at_ms\":" + std::to_string(line.at_ms) + ",\"kind\":\"" + std::string(host_event_kind(line.event)) + "\"";
  std::visit(FieldWriter{out}, line.event);
  out += "}";
  return out;
}

std::optional<HostEventLine> host_event_line_parse(std::string_view text) {
  auto doc = json::parse_strict(text);  // a field given twice fails here
  if (!doc || !doc->is_object()) return std::nullopt;
  HostEventLine line;
  std::string kind;
  if (!read_unsigned(*doc, "at_ms", line.at_ms) || !read_text(*doc, "kind", kind)) return std::nullopt;
  auto event = event_from(kind, *doc);
  if (!event) return std::nullopt;
  line.event = std::move(*event);
  return line;
}

void HostEventLog::host_event_append(const HostEvent& event, std::uint64_t at_ms) {
  const std::string text = host_event_line_text({at_ms, event});
  std::lock_guard lock(lock_);
  // The line and its line feed in one write: a host killed between two writes
  // would leave a line the next one runs into.
  if (!files::append_line(path_, text)) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kJournalCap) return;
  journal_trim(path_);
}

std::shared_ptr<HostEventLog> host_event_log_open(const std::filesystem::path& home) {
  return std::make_shared<HostEventLog>(home / "host-log.jsonl");
}

namespace {

// A JSON unsigned integer at the front of `text` (no sign, no leading zero, no
// fraction or exponent after it, within 64 bits), taken off the front.
std::optional<std::uint64_t> journal_take_number(std::string_view& text) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
    const std::uint64_t digit = std::uint64_t(text[n] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  if (n < text.size() && (text[n] == '.' || text[n] == 'e' || text[n] == 'E')) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool journal_take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// The line's time when it begins the way the journal writes it.
std::optional<std::uint64_t> journal_line_at_ms(std::string_view text) {
  if (!journal_take(text, "{\"at_ms\":")) return std::nullopt;
  auto at = journal_take_number(text);
  if (!at || !text.starts_with(',')) return std::nullopt;
  return at;
}

// A job line exactly as the journal writes it, read without a JSON parse: most of
// a busy journal is job lines. Anything else goes to the full reader.
std::optional<HostEventLine> journal_job_line(std::string_view text) {
  HostEventLine line;
  host_event::Job job;
  if (!journal_take(text, "{\"at_ms\":")) return std::nullopt;
  auto at = journal_take_number(text);
  if (!at || !journal_take(text, ",\"kind\":\"job\",\"prompt_tokens\":")) return std::nullopt;
  auto prompt = journal_take_number(text);
  if (!prompt || !journal_take(text, ",\"completion_tokens\":")) return std::nullopt;
  auto completion = journal_take_number(text);
  if (!completion || !journal_take(text, ",\"ms\":")) return std::nullopt;
  auto ms = journal_take_number(text);
  if (!ms || text != "}") return std::nullopt;
  line.at_ms = *at;
  job.prompt_tokens = *prompt;
  job.completion_tokens = *completion;
  job.ms = *ms;
  line.event = job;
  return line;
}

// Each line of the journal at or after `since_ms`, in file order, to `take`.
template <class Take>
void journal_each_since(const std::filesystem::path& home, std::uint64_t since_ms, Take&& take) {
  auto text = files::read_file(home / "host-log.jsonl", std::size_t(16) << 20);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto at = journal_line_at_ms(line); at && *at < since_ms) continue;
    auto parsed = journal_job_line(line);
    if (!parsed) parsed = host_event_line_parse(line);
    if (parsed && parsed->at_ms >= since_ms) take(std::move(*parsed));
  }
}

}  // namespace

std::vector<HostEventLine> host_log_since(const std::filesystem::path& home, std::uint64_t since_ms) {
  std::vector<HostEventLine> out;
  journal_each_since(home, since_ms, [&](HostEventLine line) { out.push_back(std::move(line)); });
  return out;
}

HostLogTally host_log_tally(const std::filesystem::path& home, std::uint64_t since_ms) {
  HostLogTally tally;
  for (HostEventLine& line : host_log_since(home, since_ms)) {
    if (const auto* job = std::get_if<host_event::Job>(&line.event)) {
      ++tally.jobs;
      tally.busy_ms += job->ms;
    } else {
      tally.moments.push_back(std::move(line));
    }
  }
  return tally;
}

std::uint64_t unix_now_ms() { return rings::clock_ms(std::chrono::system_clock::now()); }

}  // namespace tovrin::app::hosting
