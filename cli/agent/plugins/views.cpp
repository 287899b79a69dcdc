// Running a plugin's view and reading its answer.
#include "cli/agent/plugins/views.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/process.hpp"
#include "cli/agent/mcp/words.hpp"
#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/run.hpp"

namespace tovrin::agent::plugins {
namespace {

constexpr std::size_t kViewMostLines = 200;
constexpr std::size_t kViewMostKeys = 12;
constexpr std::size_t kViewMostNotes = 6;
constexpr std::string_view kColourNote = "it asked for colours of its own: tovrin draws it in its own";

void view_note_push(std::vector<std::string>& notes, std::string note) {
  if (notes.size() >= kViewMostNotes || std::find(notes.begin(), notes.end(), note) != notes.end()) return;
  notes.push_back(std::move(note));
}

std::string view_short(std::string_view text, std::size_t n) {
  return cut_with_ellipsis(mcp::collapse_whitespace(strip_terminal_controls(text)), n);
}

bool is_colour_key(std::string_view key) {
  static const std::set<std::string, std::less<>> kKeys{"fg",    "bg",     "rgb",     "hex",     "ansi",
                                                        "color", "theme",  "colour",  "colors",  "colours",
                                                        "palette", "highlight", "foreground", "background"};
  return kKeys.contains(ascii_lower(key));
}

bool object_has_colour_key(const json::Json& object) {
  for (const auto& [key, value] : object.items())
    if (is_colour_key(key)) return true;
  return false;
}

std::optional<std::string> json_scalar_text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return std::nullopt;
}

std::string view_text_clean(std::string_view text, std::vector<std::string>& notes) {
  std::size_t at = 0;
  bool controls = false;
  while (at < text.size()) {
    const char32_t c = decode_utf8_at(text, at);
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) controls = true;
  }
  if (controls) view_note_push(notes, "escape sequences and control characters it sent were taken out");
  return expand_tabs(strip_terminal_controls(text));
}

std::string view_label_clean(std::string_view text, std::vector<std::string>& notes) {
  return cut_with_ellipsis(mcp::collapse_whitespace(view_text_clean(text, notes)), 60);
}

bool looks_like_colour(const std::string& s) {
  if (s.starts_with("#")) return true;
  if (s.size() >= 3 && (s.starts_with("rgb") || s.starts_with("hsl"))) return true;
  if (s.size() >= 4 && s.starts_with("ansi")) return true;
  for (std::string_view c : {"red", "green", "blue", "yellow", "cyan", "magenta", "white", "black", "orange", "purple",
                             "pink", "gray", "grey", "amber", "gold", "brown", "violet"})
    if (s.ends_with(c)) return true;
  return false;
}

ViewStyle view_style(const json::Json& v, std::vector<std::string>& notes) {
  if (!v.is_string()) return ViewStyle::plain;
  const std::string raw = v.get<std::string>();
  const std::string s = ascii_lower(trim_white_space(raw));
  if (s.empty() || s == "plain" || s == "text" || s == "normal") return ViewStyle::plain;
  if (s == "bold" || s == "strong") return ViewStyle::bold;
  if (s == "soft" || s == "dim" || s == "quiet" || s == "faint" || s == "muted") return ViewStyle::soft;
  if (s == "label" || s == "heading") return ViewStyle::label;
  if (looks_like_colour(s)) view_note_push(notes, std::string(kColourNote));
  else
    view_note_push(notes, fmt::format("its style {} isn't one of tovrin': plain, bold, soft or label", view_short(raw, 20)));
  return ViewStyle::plain;
}

std::optional<ViewFace> view_face(const json::Json& v, std::vector<std::string>& notes) {
  if (!v.is_string()) return std::nullopt;
  const std::string raw = v.get<std::string>();
  const std::string s = ascii_lower(trim_white_space(raw));
  if (s == "working") return ViewFace::working;
  if (s == "done" || s == "fine") return ViewFace::done;
  if (s == "waiting" || s == "paused") return ViewFace::waiting;
  if (s == "asleep" || s == "offline") return ViewFace::asleep;
  if (s == "wrong" || s == "error" || s == "failed") return ViewFace::wrong;
  view_note_push(notes, fmt::format("its face {} isn't one of tovrin' five: working, done, waiting, asleep or wrong",
                                    view_short(raw, 20)));
  return std::nullopt;
}

void view_line_add(ViewResult& r, const json::Json& element, std::size_t& left_out) {
  std::string text;
  ViewStyle style = ViewStyle::plain;
  std::optional<ViewFace> face;
  if (element.is_object()) {
    if (object_has_colour_key(element)) view_note_push(r.notes, std::string(kColourNote));
    if (element.contains("style")) style = view_style(element["style"], r.notes);
    if (element.contains("face") && element["face"].is_string()) face = view_face(element["face"], r.notes);
    if (element.contains("text")) text = json_scalar_text(element["text"]).value_or("");
  } else if (std::optional<std::string> scalar = json_scalar_text(element)) {
    text = *scalar;
  } else {
    view_note_push(r.notes, "a line that wasn't words was left out");
    return;
  }
  const std::string clean = view_text_clean(text, r.notes);
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = clean.find('\n', start);
    const std::string piece = clean.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (r.lines.size() >= kViewMostLines) ++left_out;
    else r.lines.push_back({cut_with_ellipsis(piece, 1000), style, first ? face : std::nullopt});
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

ViewResult view_failed(std::string_view plugin, std::string_view view, std::string error) {
  ViewResult r;
  r.plugin = std::string(plugin);
  r.view = std::string(view);
  r.title = std::string(view);
  r.error = std::move(error);
  return r;
}

ViewResult view_waits_for_yes(std::string_view plugin, std::string_view view) {
  return view_failed(plugin, view,
                     fmt::format("the plugin {} changed since your yes, so its view waits for the trust screen's yes "
                                 "(/trust)",
                                 plugin));
}

bool view_key_kept(char key) { return std::string_view("eghjklq").find(key) != std::string_view::npos; }

ViewResult view_answer_read(std::string_view plugin, std::string_view view, std::string_view output,
                            const std::vector<std::string>& commands) {
  ViewResult r = view_failed(plugin, view, "");
  r.error.reset();
  const std::string text(trim_white_space(to_valid_utf8(output)));
  if (text.empty()) {
    r.error = "it answered nothing: a view answers with JSON, a title, its lines and its keys";
    return r;
  }
  // A script wrote the answer: a repeated key keeps its later value, as most
  // JSON readers take it, and a nesting past the reader's limit is refused.
  Result<json::Json> parsed = json::parse_strict(text, json::RepeatedKey::keep_last);
  if (!parsed) {
    r.error = fmt::format("its answer isn't JSON tovrin can read: {}", view_short(parsed.error().text(), 120));
    return r;
  }
  json::Json& answer = *parsed;
  if (!answer.is_object()) {
    r.error = "its answer isn't a view: an object with a title, its lines and its keys";
    return r;
  }
  if (object_has_colour_key(answer)) view_note_push(r.notes, std::string(kColourNote));
  if (answer.contains("title"))
    if (std::optional<std::string> t = json_scalar_text(answer["title"])) {
      const std::string title = cut_with_ellipsis(mcp::collapse_whitespace(view_text_clean(*t, r.notes)), 80);
      if (!title.empty()) r.title = title;
    }
  if (answer.contains("lines") && !answer["lines"].is_null()) {
    const json::Json& lines = answer["lines"];
    std::size_t left_out = 0;
    if (lines.is_string()) view_line_add(r, lines, left_out);
    else if (lines.is_array())
      for (const json::Json& element : lines) view_line_add(r, element, left_out);
    else view_note_push(r.notes, "its lines weren't a list, so they're left out");
    if (left_out != 0)
      view_note_push(r.notes, fmt::format("{} more lines were left out: a view shows at most {}", left_out, kViewMostLines));
  }
  if (answer.contains("keys") && !answer["keys"].is_null()) {
    const json::Json& keys = answer["keys"];
    if (!keys.is_array()) view_note_push(r.notes, "its keys weren't a list, so it offers none");
    else
      for (const json::Json& k : keys) {
        if (r.keys.size() >= kViewMostKeys) {
          view_note_push(r.notes, fmt::format("a view offers at most {} keys: the rest are left out", kViewMostKeys));
          break;
        }
        if (!k.is_object()) {
          view_note_push(r.notes, "a key that wasn't an object with a key and a command was left out");
          continue;
        }
        const std::string key =
            k.contains("key") && k["key"].is_string() ? view_text_clean(k["key"].get<std::string>(), r.notes) : "";
        std::size_t at = 0;
        if (key.empty() || (decode_utf8_at(key, at), at != key.size())) {
          view_note_push(r.notes, fmt::format("its key {} isn't one character: a key is a lowercase letter or a digit",
                                              view_short(key, 12)));
          continue;
        }
        const char c = key[0];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
          view_note_push(r.notes, fmt::format("its key {} isn't a lowercase letter or a digit, so it isn't offered", key));
          continue;
        }
        if (view_key_kept(c)) {
          view_note_push(r.notes, fmt::format("its key {} is one tovrin' views keep for themselves, so it isn't offered", c));
          continue;
        }
        if (std::any_of(r.keys.begin(), r.keys.end(), [c](const ViewKey& o) { return o.key == c; })) {
          view_note_push(r.notes, fmt::format("its key {} was offered twice: the first is kept", c));
          continue;
        }
        const std::string command =
            k.contains("command") && k["command"].is_string() ? std::string(trim_white_space(k["command"].get<std::string>())) : "";
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
          view_note_push(r.notes, fmt::format("its key {} names {}, which isn't one of the plugin's commands, so it isn't "
                                              "offered",
                                              c, view_short(command, 30)));
          continue;
        }
        std::string label;
        if (k.contains("does"))
          if (std::optional<std::string> d = json_scalar_text(k["does"]))
            label = view_label_clean(*d, r.notes);
        if (label.empty()) label = command;
        r.keys.push_back({c, std::move(label), command});
      }
  }
  if (answer.contains("again") && answer["again"].is_number()) {
    const double again = answer["again"].get<double>();
    if (std::isfinite(again) && again > 0)
      r.again_secs = static_cast<std::uint32_t>(std::clamp(std::ceil(again), 2.0, 3600.0));
  }
  return r;
}

Task<ViewResult> plugin_view_run(ViewRunSpec spec, StopSignal stop) {
  const PluginView& view = spec.view;
  const bool pinned = co_await run_blocking([&spec] { return plugin_still_pinned(spec.plugin, spec.home); });
  if (!pinned) co_return view_waits_for_yes(view.plugin, view.name);
  const auto started = std::chrono::steady_clock::now();
  json::Json input = spec.input.is_object() ? spec.input : json::Json::object();
  input["view"] = view.name;
  input["plugin"] = view.plugin;
  input["width"] = spec.width;
  input["height"] = spec.height;
  hooks::CappedRunSpec run{.command = view.command,
                           .folder = spec.project,
                           .env = plugin_environment(current_environment(), spec.project, spec.plugin.real_folder),
                           .input = input.dump(-1, ' ', false, json::Json::error_handler_t::replace),
                           .time_limit = std::chrono::seconds(view.timeout_secs),
                           .out_cap = kPluginOutCap,
                           .err_cap = kPluginErrCap,
                           .stop = std::move(stop)};
  hooks::CappedRun ran = co_await hooks::run_bash_capped(std::move(run));
  const std::uint64_t took = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  ViewResult r;
  bool tail = true;
  if (ran.start_failure) {
    r = view_failed(view.plugin, view.name, "it couldn't start: " + *ran.start_failure);
    tail = false;
  } else if (ran.timed_out) {
    r = view_failed(view.plugin, view.name, fmt::format("it ran past its time, {} s, and was ended", view.timeout_secs));
    tail = false;
  } else if (ran.stopped) {
    r = view_failed(view.plugin, view.name, "it was stopped");
    tail = false;
  } else if (ran.out_cut) {
    r = view_failed(view.plugin, view.name, "its answer was over 64 KB, more than a view may be");
  } else if (ran.exit_code && *ran.exit_code != 0) {
    r = view_failed(view.plugin, view.name, fmt::format("it ended with exit {}", *ran.exit_code));
  } else if (ran.exit_code) {
    r = view_answer_read(view.plugin, view.name, ran.out, spec.commands);
  } else {
    r = view_failed(view.plugin, view.name, "it was ended by a signal");
  }
  if (r.error && tail) r.stderr_tail = output_tail_lines(ran.err);
  r.took_ms = took;
  co_return r;
}

ViewResult plugin_view_run_blocking(ViewRunSpec spec, StopSignal stop) {
  const std::string plugin = spec.view.plugin, view = spec.view.name;
  Result<std::unique_ptr<Runtime>> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1});
  if (!runtime) return view_failed(plugin, view, "it couldn't be asked: " + runtime.error().text());
  auto go = [](ViewRunSpec s, StopSignal st) -> Task<Result<ViewResult>> {
    co_return co_await plugin_view_run(std::move(s), std::move(st));
  };
  Result<ViewResult> done = (*runtime)->block_on(go(std::move(spec), std::move(stop)));
  if (!done) return view_failed(plugin, view, "it couldn't be asked: " + done.error().text());
  return std::move(*done);
}

}  // namespace tovrin::agent::plugins
