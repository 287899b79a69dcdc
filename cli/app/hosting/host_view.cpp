// The host view: gathered from the hosting files, then written as words,
// sections and JSON.
#include "cli/app/hosting/host_view.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/hosting/host_control.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/app/service/service.hpp"
#include "cli/app/settings/command_helpers.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "network/net/node_key.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
using json::Json;
using tui::ColourKind;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr auto kRecordLimit = std::chrono::seconds(3);

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", digits_with_commas(n), n == 1 ? one : many);
}

std::optional<std::string> busy_text(std::uint64_t t) {
  if (t == 0) return std::nullopt;
  if (t < 1'000) return fmt::format("{} ms", t);
  if (t < 60'000) return fmt::format("{} s", t / 1'000);
  if (t < 3'600'000) return fmt::format("{} min", t / 60'000);
  const std::uint64_t h = t / 3'600'000, r = (t / 1'000) % 3'600;
  if (r < 60) return fmt::format("{} h", h);
  return fmt::format("{} h {} min", h, r / 60);
}

}  // namespace

std::string_view host_species_words(std::uint8_t species) {
  static constexpr std::string_view kWords[] = {"a Mac", "an NVIDIA computer", "another computer"};
  return kWords[std::min<std::uint8_t>(species, 2)];
}

std::string_view host_mood_words(std::uint8_t mood) {
  static constexpr std::string_view kWords[] = {"working", "done", "paused", "asleep", "stopped"};
  return mood < 5 ? kWords[mood] : "asleep";
}

std::string host_state_words(const StateLine& line) {
  const std::string state(host_mood_words(static_cast<std::uint8_t>(line.kind)));
  std::string doing = outside_line(line.text);
  if (doing.starts_with(state + ": ")) doing.erase(0, state.size() + 2);
  return state + ": " + doing;
}

HostView host_view_not_hosting(std::string name, Species species) {
  HostView v;
  v.name = std::move(name);
  v.species = species;
  v.line = host_state_line_not_hosting();
  return v;
}

HostView host_status_command(const fs::path& home, std::uint64_t now_ms) {
  const auto status = host_status_read(home, now_ms);
  // The rule of `host_status_running`: not stopped, and a pid of 0 or a live process.
  const bool hosting = status && status_process_alive(*status);
  HostView v = host_view_not_hosting(this_computer_name(), this_computer_species());
  v.now_ms = now_ms;
  v.hosting = hosting;
  if (hosting) {
    if (status->hours) v.hours = outside_line(*status->hours);
    if (status->sharing && status->sharing->models_may_use != 0) {
      const SharedFacts& s = *status->sharing;
      v.memory = MemoryFacts{s.models_may_use, s.left, s.memory_set, s.window, s.part};
    }
  }
  if (hosting || (status && status->phase == HostPhase::Stopped)) v.line = host_state_line(status);
  v.service = service::host_service_installed(home);
  const Control control = host_control_read(home);
  if (control_pause_in_force(control, now_ms)) v.paused_by_you = PausedByYou{control.until_ms};
  HostLogTally day = host_log_tally(home, now_ms > kDayMs ? now_ms - kDayMs : 0);
  v.last_day_jobs = day.jobs;
  v.last_day_busy_ms = day.busy_ms;
  v.moments = std::move(day.moments);
  for (auto& line : v.moments)
    if (auto* admitted = std::get_if<host_event::Admitted>(&line.event)) admitted->model = short_model_name(admitted->model);
  const Settings settings = load_settings(home);
  if (settings.power_watts)
    v.power = PowerFacts{*settings.power_watts, settings.power_price, settings.power_currency.value_or("")};
  return v;
}

void host_view_set_record(HostView& view, const Result<central::HostRecordView>& result) {
  if (result) view.record = *result;
  else view.offline = result.error().message();
}

Task<Result<central::HostRecordView>> hostview_setup_lines(fs::path home) {
  auto config = co_await run_blocking([&] { return load_account_config(home); });
  if (config && config->groves_only)
    co_return fail("set up for private groups only: it hosts for your groups (tovrin host --no-public --group NAME), "
                   "with no account or record on tovrin' server");
  auto read = co_await run_blocking([&] { return net::receipt_key_load(home); });
  if (!read) co_return fail("this computer hasn't hosted yet");
  const auto node_key = *read;
  fs::path account_home = home;  // named: g++ 12 frees a temporary in a co_await twice
  auto opened = co_await account::server_client_open_public(std::move(account_home));
  if (!opened) co_return fail(std::string(account::kNotSetUpWords));
  const std::shared_ptr<central::ServerClient> client = opened->second;
  auto record = co_await with_timeout(central::client_host_me(*client, node_key), kRecordLimit);
  if (record) co_return record;
  if (record.error().os_errno() == ETIMEDOUT && !record.error().http_failure())
    co_return fail("tovrin' server didn't answer within 3 s");
  co_return fail("tovrin' server's record of this computer couldn't be read");
}

std::string host_event_words(const HostEvent& event) {
  struct Words {
    std::string operator()(const host_event::Started&) const { return "began hosting"; }
    std::string operator()(const host_event::Network& n) const {
      const std::string on = n.port ? fmt::format(" on port {}", *n.port) : "";
      return fmt::format("the network changed: {} again{}", n.rebound ? "listening" : "answering", on);
    }
    std::string operator()(const host_event::Admitted& a) const {
      if (a.prompts == 0) return "admitted for " + outside_line(a.model);
      return fmt::format("admitted for {}: {} of {} prompts matched, {} tokens a second", outside_line(a.model),
                         a.matched, a.prompts, shortest_decimal(a.decode_tps));
    }
    std::string operator()(const host_event::Job&) const { return "finished a job"; }
    std::string operator()(const host_event::Paused& p) const {
      if (!p.after_ms) return "paused: " + outside_line(p.why);
      if (*p.after_ms < 1000) return fmt::format("stepped aside {} ms after your touch", *p.after_ms);
      return fmt::format("stepped aside {:.1f} s after your touch", double(*p.after_ms) / 1000.0);
    }
    std::string operator()(const host_event::Released& r) const {
      if (!r.reload_s) return "released the model: " + outside_line(r.why);
      return fmt::format("released the model: {} (reloading takes about {} s)", outside_line(r.why),
                         shortest_decimal(*r.reload_s));
    }
    // The record's why is the whole sentence the host printed ("restarting the
    // engine after it stopped (...); attempt 2 of 3"): it is shown as written.
    std::string operator()(const host_event::Restarted& r) const {
      return outside_line(r.why);
    }
    std::string operator()(const host_event::Serving&) const { return "serving again"; }
    std::string operator()(const host_event::Stopped& s) const {
      return s.why ? "stopped: " + outside_line(*s.why) : "stopped hosting";
    }
  };
  return std::visit(Words{}, event);
}

std::vector<HostSection> host_view_sections(const HostView& v) {
  using tui::credits_short_text;
  std::vector<HostSection> out;
  const auto busy = busy_text(v.last_day_busy_ms);
  {
    HostSection day{"LAST DAY", {}};
    std::vector<HostSpan> first, second;
    if (!v.record) {
      first.push_back({plural(v.last_day_jobs, "job", "jobs") + " finished on this computer", ColourKind::Text});
      if (busy) first.push_back({" · busy " + *busy, ColourKind::Muted});
      second.push_back({v.offline ? outside_line(*v.offline) : "tovrin' server's record of this computer isn't in yet",
                        ColourKind::Muted});
    } else {
      const auto& y = v.record->day;
      first.push_back({plural(y.jobs, "paid job", "paid jobs"), ColourKind::Text});
      first.push_back({" · ", ColourKind::Muted});
      first.push_back({fmt::format("{} tokens read, {} written", digits_with_commas(y.prompt_tokens),
                                   digits_with_commas(y.completion_tokens)),
                       ColourKind::Text});
      if (busy) first.push_back({" · busy " + *busy, ColourKind::Muted});
      if (y.charged > 0) {
        second.push_back({credits_short_text(y.charged) + " credits", ColourKind::Amber});
        second.push_back({" paid · ", ColourKind::Muted});
        second.push_back({credits_short_text(y.fee), ColourKind::Amber});
        second.push_back({" fee · ", ColourKind::Muted});
        second.push_back({credits_short_text(y.fee > y.charged ? 0 : y.charged - y.fee), ColourKind::Amber});
        second.push_back({" pending for you", ColourKind::Muted});
      } else {
        second.push_back({"nothing paid yet", ColourKind::Muted});
      }
    }
    day.lines = {std::move(first), std::move(second)};
    out.push_back(std::move(day));
  }
  if (v.record) {
    const auto& r = *v.record;
    std::vector<std::pair<std::string, std::uint64_t>> groups;  // date, sum
    for (const auto& lot : r.ripening) {
      const std::string date = format_month_day(lot.vest_at_ms);
      if (!groups.empty() && groups.back().first == date) groups.back().second += lot.amount;
      else groups.emplace_back(date, lot.amount);
    }
    std::vector<HostSpan> pending;
    if (groups.empty()) pending.push_back({"nothing pending", ColourKind::Muted});
    for (std::size_t i = 0; i < groups.size() && i < 3; ++i) {
      if (i == 0) {
        pending.push_back({credits_short_text(groups[i].second) + " credits", ColourKind::Amber});
        pending.push_back({" spendable on " + groups[i].first, ColourKind::Muted});
      } else {
        pending.push_back({" · ", ColourKind::Muted});
        pending.push_back({credits_short_text(groups[i].second), ColourKind::Amber});
        pending.push_back({" on " + groups[i].first, ColourKind::Muted});
      }
    }
    if (groups.size() > 3) pending.push_back({fmt::format(" · and {} more days", groups.size() - 3), ColourKind::Muted});
    out.push_back({"PENDING", {std::move(pending)}});
    std::vector<HostSpan> age;
    if (r.checked == 0) {
      age.push_back({"no job checked yet", ColourKind::Text});
    } else {
      age.push_back({plural(r.checked, "job checked", "jobs checked"), ColourKind::TextBold});
      age.push_back({r.failed_30_days == 0 ? std::string(", none failed")
                                           : fmt::format(", {} failed in 30 days", digits_with_commas(r.failed_30_days)),
                     ColourKind::Text});
    }
    if (r.first_checked_ms) {
      const std::uint64_t a = r.at_ms > *r.first_checked_ms ? r.at_ms - *r.first_checked_ms : 0;
      age.push_back({" · hosting " + plural(a / kDayMs, "day", "days"), ColourKind::Muted});
    }
    if (r.state == "probation") age.push_back({" · a new host", ColourKind::Muted});
    out.push_back({"AGE", {std::move(age)}});
    const auto& c = r.cap;
    out.push_back({"TODAY",
                   {{{credits_short_text(c.used > c.limit ? 0 : c.limit - c.used) + " credits", ColourKind::Amber},
                     {fmt::format(" of {} left to earn today · a new day at {}", credits_short_text(c.limit),
                                  format_clock_time(c.resets_at_ms)),
                      ColourKind::Muted}}}});
  }
  {
    HostSpan power{"to count its cost: tovrin config set power.watts 250 and power.price", ColourKind::Muted};
    if (v.power) {
      const double units = double(v.last_day_busy_ms) * v.power->watts / 3'600'000'000.0;
      power.kind = ColourKind::Text;
      power.text = units < 0.01 ? std::string("under 0.01 units while busy in the last day")
                                : fmt::format("about {:.2f} units while busy in the last day", units);
      if (v.power->price) {
        const double cost = *v.power->price * units;
        const std::string cost_text = cost < 0.01 ? fmt::format("under {} 0.01", v.power->currency)
                                                  : fmt::format("{} {:.2f}", v.power->currency, cost);
        power.text += fmt::format(": {} at {} W and {} {} a unit", cost_text, shortest_decimal(v.power->watts),
                                  v.power->currency, shortest_decimal(*v.power->price));
      }
    }
    out.push_back({"POWER", {{power}}});
  }
  if (v.memory) {
    const MemoryFacts& m = *v.memory;
    HostSection memory{"MEMORY", {}};
    memory.lines.push_back({{(m.set ? "you gave models " : "models get ") + gigabytes_text(m.models_bytes), ColourKind::Text},
                            {" · " + gigabytes_text(m.left_bytes) + " stay for everything else", ColourKind::Muted}});
    if (m.window) {
      std::vector<HostSpan> window{{"one window of " + digits_with_commas(*m.window) + " tokens", ColourKind::Text}};
      if (m.parts)
        window.push_back({fmt::format(": {} for you, {} for others", digits_with_commas(*m.parts),
                                      digits_with_commas(*m.parts)),
                          ColourKind::Muted});
      else
        window.push_back({", shared by everyone, yours first", ColourKind::Muted});
      memory.lines.push_back(std::move(window));
    }
    out.push_back(std::move(memory));
  }
  return out;
}

std::string host_view_text(const HostView& v) {
  std::string out;
  out += fmt::format("{} is {}, {}.\n", outside_line(v.name), host_species_words(static_cast<std::uint8_t>(v.species)),
                     host_state_words(v.line));
  if (v.hours) out += fmt::format("It serves from {}.\n", *v.hours);
  if (v.service) out += "It starts hosting at every login, as a background service.\n";
  if (v.paused_by_you) {
    if (!v.paused_by_you->until_ms) out += "You paused it until you resume.\n";
    else out += fmt::format("You paused it until {}.\n", format_clock_time(*v.paused_by_you->until_ms));
  }
  if (v.line.since) out += fmt::format("It has served {} since {}.\n", plural(v.line.jobs, "job", "jobs"), *v.line.since);
  for (const auto& section : host_view_sections(v)) {
    std::string title = ascii_lower(section.title);
    if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = char(title[0] - 'a' + 'A');
    std::string joined;
    for (std::size_t i = 0; i < section.lines.size(); ++i) {
      if (i > 0) joined += "; ";
      for (const auto& span : section.lines[i]) joined += span.text;
    }
    out += fmt::format("{}: {}.\n", title, joined);
  }
  if (!v.moments.empty()) {
    out += "In the last day:\n";
    for (const auto& m : v.moments) out += fmt::format("  {} {}\n", format_clock_time(m.at_ms), host_event_words(m.event));
  }
  return out;
}

Json host_view_json(const HostView& v) {
  Json moments = Json::array();
  for (const auto& m : v.moments) moments.push_back(Json{{"at_ms", m.at_ms}, {"what", host_event_words(m.event)}});
  Json memory = nullptr;
  if (v.memory) {
    memory = Json{{"models_bytes", v.memory->models_bytes},
                  {"left_bytes", v.memory->left_bytes},
                  {"set", v.memory->set},
                  {"window", v.memory->window ? Json(*v.memory->window) : Json(nullptr)},
                  {"part", v.memory->parts ? Json(*v.memory->parts) : Json(nullptr)}};
  }
  Json paused = nullptr;
  if (v.paused_by_you)
    paused = Json{{"until_ms", v.paused_by_you->until_ms ? Json(*v.paused_by_you->until_ms) : Json(nullptr)}};
  return Json{{"hosting", v.hosting},
              {"state", std::string(state_kind_word(v.line.kind))},
              {"doing", v.line.text},
              {"hours", v.hours ? Json(*v.hours) : Json(nullptr)},
              {"service", v.service},
              {"paused_by_you", std::move(paused)},
              {"last_day_here", Json{{"jobs", v.last_day_jobs}, {"busy_ms", v.last_day_busy_ms}}},
              {"record", v.record ? central::host_record_to_json(*v.record) : Json(nullptr)},
              {"offline", v.offline ? Json(*v.offline) : Json(nullptr)},
              {"moments", std::move(moments)},
              {"memory", std::move(memory)}};
}

Task<Status> hostview_show(fs::path home, bool json) {
  auto record = co_await hostview_setup_lines(home);
  const std::uint64_t now = unix_now_ms();
  HostView view = co_await run_blocking([&] { return host_status_command(home, now); });
  host_view_set_record(view, record);
  const std::string text = json ? json::dump_compact(host_view_json(view)) + "\n" : host_view_text(view);
  write_stdout(text);
  co_return Status{};
}

}  // namespace tovrin::app::hosting
