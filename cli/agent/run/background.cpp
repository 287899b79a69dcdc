// The background table: kept output as capped lines, records by id, and the texts
// that the read tool, the run tool and the person's events show of them.
#include "cli/agent/run/background.hpp"

#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/read.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/text.hpp"

namespace tovrin::agent {

struct BackgroundCommandSet::BackgroundCommand {
  std::string id;
  std::string command;
  BackgroundOutput output;
  std::optional<pid_t> group;
  std::optional<EndReason> end;
  int code = 0;
  double seconds = 0;
  Clock::time_point started;
  Clock::duration limit{};
  Clock::time_point last_activity;
  Watch<StopRequest> stop;
  bool own_network = false;
  bool reported = false;
};

namespace {

std::string cleaned_line(std::string_view bytes) {
  if (bytes.ends_with('\r')) bytes.remove_suffix(1);  // CR LF is one line break
  return clean_command_output(to_valid_utf8(bytes));
}

void keep_line(BackgroundOutput& out, std::string_view bytes) {
  std::string text = cleaned_line(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out.bytes_kept += piece.size() + 1;
    out.kept.push_back(std::move(piece));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// Where a cut of `s` at no more than `cap` bytes keeps whole characters.
std::size_t utf8_cut(std::string_view s, std::size_t cap) {
  std::size_t cut = std::min(cap, s.size());
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? std::min(cap, s.size()) : cut;
}

// The last `n` pieces of `lines` and how many come before them.
std::pair<std::vector<std::string>, std::uint64_t> last_lines(const std::vector<std::string>& lines, std::size_t n) {
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  return {std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), from};
}

// The last `n` pieces of `text` split at line feeds (an empty text is one empty
// piece) and how many pieces come before them.
std::pair<std::vector<std::string>, std::uint64_t> last_text_lines(std::string_view text, std::size_t n) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    pieces.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return last_lines(pieces, n);
}

// The snapshot joined with line feeds: the unfinished last line may hold line
// breaks of its own (a lone carriage return is one), which split it too.
std::string snapshot_text(const std::vector<std::string>& snapshot) {
  std::string out;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (i) out += '\n';
    out += snapshot[i];
  }
  return out;
}

std::string numbered_lines(const std::vector<std::string>& lines, std::size_t from_index, std::size_t count,
                           std::uint64_t first_number) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view line = lines[from_index + i];
    std::size_t pos = 0;
    for (int n = 0; n < 400 && pos < line.size(); ++n) (void)decode_utf8_at(line, pos);
    out += fmt::format("{}\t{}\n", first_number + i, line.substr(0, pos));
  }
  return out;
}

std::string newest_lines_text(const std::vector<std::string>& snap, std::uint64_t dropped, std::string_view id) {
  std::size_t taken = 0, bytes = 0;
  while (taken < snap.size() && taken < 40) {
    std::size_t size = snap[snap.size() - 1 - taken].size() + 1;
    if (bytes + size > 4096) break;
    bytes += size;
    ++taken;
  }
  std::string out;
  if (taken < snap.size())
    out = fmt::format("({} lines before these; read run:{} for more)\n", snap.size() - taken + dropped, id);
  for (std::size_t i = snap.size() - taken; i < snap.size(); ++i) out += snap[i] + "\n";
  return out;
}

std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void output_lines_append(BackgroundOutput& out, std::string_view bytes) {
  out.partial.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = out.partial.find('\n', start);
    if (nl == std::string::npos) break;
    keep_line(out, std::string_view(out.partial).substr(start, nl - start));
    start = nl + 1;
  }
  out.partial.erase(0, start);
  while (out.partial.size() > kPartialLineCap) {
    std::size_t cut = utf8_cut(out.partial, kPartialLineCap);
    keep_line(out, std::string_view(out.partial).substr(0, cut));
    out.partial.erase(0, cut);
  }
  while (out.bytes_kept > kKeptBytesCap && !out.kept.empty()) {
    out.bytes_kept -= out.kept.front().size() + 1;
    out.kept.pop_front();
    ++out.dropped;
  }
}

std::vector<std::string> output_lines_snapshot(const BackgroundOutput& out) {
  std::vector<std::string> lines(out.kept.begin(), out.kept.end());
  if (!out.partial.empty()) lines.push_back(clean_command_output(to_valid_utf8(out.partial)));
  return lines;
}

std::string end_reason_words(EndReason reason, int code, Clock::duration limit) {
  switch (reason) {
    case EndReason::Signal: return "ended by a signal";
    case EndReason::Exited: return fmt::format("exit {}", code);
    case EndReason::StoppedByRozadu: return "stopped by the rozadu";
    case EndReason::StoppedByYou: return "stopped by you";
    case EndReason::Quiet: return "quiet and unread for too long";
    case EndReason::PastTime: return fmt::format("past its time ({})", duration_words(whole_seconds(limit)));
    case EndReason::TaskEnded: return "the task ended";
  }
  return "ended by a signal";
}

std::string end_report_reason_words(const EndReport& report) {
  return end_reason_words(report.reason, report.code, report.limit);
}

std::optional<std::string> background_id_of(std::string_view text) { return tools::read_run_output_ref(text); }

BackgroundCommandSet::BackgroundCommand* BackgroundCommandSet::find(std::string_view id) {
  for (auto& r : commands_)
    if (r->id == id) return r.get();
  return nullptr;
}

const BackgroundCommandSet::BackgroundCommand* BackgroundCommandSet::find(std::string_view id) const {
  for (const auto& r : commands_)
    if (r->id == id) return r.get();
  return nullptr;
}

std::optional<std::string> BackgroundCommandSet::add_if_room(NewCommand c, Clock::time_point now) {
  auto lock = background_table_lock();
  std::size_t running = std::count_if(commands_.begin(), commands_.end(), [](const auto& r) { return !r->end; });
  if (running >= kMaxRunning) return std::nullopt;
  auto r = std::make_shared<BackgroundCommand>();
  r->id = fmt::format("bg{}", ++last_id_);
  r->command = std::move(c.command);
  output_lines_append(r->output, c.output_so_far);
  r->group = c.group;
  r->started = c.started;
  r->limit = c.limit;
  r->last_activity = now;
  r->stop = std::move(c.stop);
  r->own_network = c.own_network;
  commands_.push_back(r);
  return r->id;
}

std::vector<BackgroundSnapshotEntry> BackgroundCommandSet::running(Clock::time_point now) const {
  auto lock = background_table_lock();
  std::vector<BackgroundSnapshotEntry> out;
  for (const auto& r : commands_)
    if (!r->end)
      out.push_back({r->id, r->command, std::chrono::duration<double>(now - r->started).count(), r->own_network});
  return out;
}

BackgroundCommandSet::Progress BackgroundCommandSet::background_progress(std::string_view id) const {
  auto lock = background_table_lock();
  const BackgroundCommand* r = find(id);
  if (!r) return {};
  return {r->end ? State::Ended : State::Running, r->output.bytes_kept + r->output.partial.size()};
}

bool BackgroundCommandSet::background_quiet_expired(std::string_view id, Clock::duration limit,
                                                    Clock::time_point now) const {
  auto lock = background_table_lock();
  const BackgroundCommand* r = find(id);
  if (!r) return true;
  return now - r->last_activity >= limit;
}

bool BackgroundCommandSet::background_append_output(std::string_view id, std::string_view bytes, Clock::time_point now) {
  auto lock = background_table_lock();
  BackgroundCommand* r = find(id);
  if (!r) return false;
  output_lines_append(r->output, bytes);
  r->last_activity = now;
  return true;
}

bool BackgroundCommandSet::background_append_late(std::string_view id, std::string_view bytes) {
  auto lock = background_table_lock();
  BackgroundCommand* r = find(id);
  if (!r) return false;
  output_lines_append(r->output, bytes);
  return true;
}

bool BackgroundCommandSet::background_record_end(std::string_view id, EndReason reason, int code, double seconds) {
  {
    auto lock = background_table_lock();
    BackgroundCommand* r = find(id);
    if (!r) return false;
    if (!r->output.partial.empty()) output_lines_append(r->output, "\n");
    r->end = reason;
    r->code = code;
    r->seconds = seconds;
  }
  // Whoever waits for an end wakes now, not at a later look.
  ends_.update([](std::uint64_t& n) { ++n; });
  return true;
}

StopRequest stop_channel_send(Watch<StopRequest>& channel, StopRequest request) {
  StopRequest before;
  channel.update([&](StopRequest& now) { before = std::exchange(now, request); });
  return before;
}

Status BackgroundCommandSet::background_lookup(std::string_view id_text, EndReason reason, int code) {
  std::string id = background_id_of(id_text).value_or(std::string(trim_white_space(id_text)));
  auto lock = background_table_lock();
  BackgroundCommand* r = find(id);
  if (!r) return fail(fmt::format("there's no background command {}", id));
  if (r->end) return fail(fmt::format("{} has already ended", id));
  stop_channel_send(r->stop, StopRequest{reason, code});
  return {};
}

std::optional<EndReport> BackgroundCommandSet::background_take_end_report(std::string_view id) {
  auto lock = background_table_lock();
  BackgroundCommand* r = find(id);
  if (!r) return std::nullopt;
  return background_take_end_report(*r, lock);
}

std::optional<EndReport> BackgroundCommandSet::background_take_end_report(BackgroundCommand& r,
                                                                          const std::unique_lock<std::mutex>&) {
  if (!r.end) return std::nullopt;
  r.reported = true;
  auto [last, before] = last_text_lines(snapshot_text(output_lines_snapshot(r.output)), 3);
  return EndReport{r.id, r.command, std::move(last), before, *r.end, r.code, r.limit, r.seconds, r.own_network};
}

std::vector<EndReport> BackgroundCommandSet::take_ended() {
  auto lock = background_table_lock();
  std::vector<EndReport> out;
  // Taken and marked under this one hold, so each is given once.
  for (auto& r : commands_)
    if (r->end && !r->reported) out.push_back(*background_take_end_report(*r, lock));
  return out;
}

std::vector<BackgroundSnapshotEntry> background_tasks_snapshot(const BackgroundCommandSet& table) { return table.running(); }

std::vector<EndReport> background_take_ended(BackgroundCommandSet& table) { return table.take_ended(); }

std::optional<std::string> BackgroundCommandSet::background_read(std::string_view id, std::optional<std::uint64_t> from,
                                                 std::uint64_t lines, Clock::time_point now) {
  auto lock = background_table_lock();
  BackgroundCommand* r = find(id);
  if (!r) return std::nullopt;
  r->last_activity = now;
  std::string status =
      r->end ? fmt::format("ended: {}, after {} s", end_reason_words(*r->end, r->code, r->limit), one_decimal(r->seconds))
             : fmt::format("still running, {} s in",
                           std::llround(std::chrono::duration<double>(now - r->started).count()));
  std::string out = fmt::format("{} `{}`: {}.\n", r->id, r->command, status);
  if (r->output.kept.empty() && r->output.partial.empty()) return out + "(no output yet)\n";
  std::vector<std::string> snap = output_lines_snapshot(r->output);
  std::uint64_t dropped = r->output.dropped, total = dropped + snap.size();
  std::uint64_t first = from ? *from : (total + 1 >= lines ? total + 1 - lines : 0);
  std::uint64_t start = std::max(first, dropped + 1);
  if (start > total) return out + fmt::format("(it has written {} lines)\n", total);
  std::size_t index = static_cast<std::size_t>(start - dropped - 1);
  std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(lines, snap.size() - index));
  if (start >= 2)
    out += fmt::format("(lines before {} aren't shown: read run:{} with from for them{})\n", start, r->id,
                       dropped > 0 ? fmt::format("; lines 1 to {} are no longer kept", dropped) : std::string());
  out += numbered_lines(snap, index, shown, start);
  if (total > start + shown - 1)
    out += fmt::format("({} more lines: read from {})\n", total - (start + shown - 1), start + shown);
  return out;
}

std::string BackgroundCommandSet::background_output_of(std::string_view id) const {
  std::vector<std::string> lines;
  {
    auto lock = background_table_lock();
    const BackgroundCommand* r = find(id);
    if (!r) return {};
    lines = output_lines_snapshot(r->output);
  }
  return snapshot_text(lines);
}

std::string BackgroundCommandSet::background_latest_lines(std::string_view id) const {
  auto lock = background_table_lock();
  const BackgroundCommand* r = find(id);
  if (!r) return {};
  return newest_lines_text(output_lines_snapshot(r->output), r->output.dropped, r->id);
}

std::pair<std::vector<std::string>, std::uint64_t> BackgroundCommandSet::background_last_text_lines(
    std::string_view id, std::size_t n) const {
  auto lock = background_table_lock();
  const BackgroundCommand* r = find(id);
  if (!r) return {};
  return last_text_lines(snapshot_text(output_lines_snapshot(r->output)), n);
}

std::string background_latest_lines_text(const std::vector<std::string>& snapshot, std::uint64_t dropped,
                                         std::string_view id) {
  return newest_lines_text(snapshot, dropped, id);
}

std::optional<StartSummary> BackgroundCommandSet::background_first_view(std::string_view id, std::optional<EndReport> report) const {
  auto lock = background_table_lock();
  const BackgroundCommand* r = find(id);
  if (!r) return std::nullopt;
  std::vector<std::string> snap = output_lines_snapshot(r->output);
  StartSummary s;
  s.id = r->id;
  for (std::size_t i = 0; i < snap.size() && i < 40; ++i) {
    if (s.first_lines.size() + snap[i].size() > 4096) break;
    s.first_lines += snap[i] + "\n";
  }
  for (const std::string& line : snap) {
    if (trim_white_space(line).empty()) continue;
    if (s.first_non_blank.size() < 3)
      s.first_non_blank.push_back(line);
    else
      ++s.more_non_blank;
  }
  std::tie(s.last_lines, s.lines_before) = last_lines(snap, 3);
  s.report = std::move(report);
  return s;
}

void BackgroundCommandSet::background_stop_all() {
  std::vector<pid_t> groups;
  {
    auto lock = background_table_lock();
    for (auto& r : commands_) {
      if (r->end) continue;
      stop_channel_send(r->stop, StopRequest{EndReason::TaskEnded, 0});
      if (r->group) groups.push_back(*r->group);
    }
  }
  if (groups.empty()) return;
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  auto any_alive = [&] { return std::any_of(groups.begin(), groups.end(), [](pid_t g) { return process_group_alive(g); }); };
  while (Clock::now() < deadline && any_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (pid_t g : groups)
    if (process_group_alive(g)) ::kill(-g, SIGKILL);
}

std::optional<EndReason> tick_end(const BackgroundCommandSet& table, std::string_view id, Clock::time_point started,
                                  Clock::duration limit, Clock::time_point now) {
  if (table.background_quiet_expired(id, table.background_quiet_limit(), now)) return EndReason::Quiet;
  if (now - started >= limit) return EndReason::PastTime;
  return std::nullopt;
}

BackgroundEndedEvent background_ended_event(const EndReport& r) {
  return {r.id,
          r.command,
          tools::rozadu_words_for_person(end_report_reason_words(r)),
          r.last_lines,
          r.reason == EndReason::Exited ? 1u : 0u,
          r.code,
          r.seconds,
          r.lines_before};
}

}  // namespace tovrin::agent
