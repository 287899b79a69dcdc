// Asking member computers what they serve, and the opened group's models table.
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/give_take_exchange.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/groups/lists_exchange.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/http_types.hpp"
#include "base/json.hpp"
#include "base/model_name.hpp"
#include "base/text.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/hosting/power.hpp"
#include "network/net/gate.hpp"
#include "network/proto/model_list.hpp"

namespace tovrin::app::groups {

using json::Json;

std::optional<HostModelEntry> host_model_entry_read(const Json& element, const net::EndpointAddress& host) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  HostModelEntry e;
  e.id = id->get<std::string>();
  // A window is a whole number written without sign, fraction or exponent; the
  // reader keeps those, and only those, as unsigned integers.
  if (auto w = element.find("context_length"); w != element.end() && w->is_number_unsigned()) {
    const std::uint64_t n = w->get<std::uint64_t>();
    if (n >= 2048 && n <= 1'048'576) e.window = std::uint32_t(n);
  }
  if (auto f = element.find("family"); f != element.end() && f->is_string())
    e.family = agent::normalize_model_family(f->get<std::string>());
  if (auto v = element.find("vision"); v != element.end() && v->is_boolean()) e.vision = v->get<bool>();
  e.host = host;
  return e;
}

bool model_entry_hidden(const Json& answer) {
  if (!answer.is_object()) return false;
  auto h = answer.find("tovrin_hidden");
  return h != answer.end() && h->is_string() && h->get<std::string>() == "not_listed";
}

HostModelsAnswer host_models_read(const net::EndpointAddress& host, std::string_view body) {
  HostModelsAnswer out;
  out.host = host;
  out.outcome = HostModelsAnswer::Outcome::unreadable;
  std::optional<Json> parsed = json::parse_or_none(body);
  if (!parsed) return out;
  Json value = std::move(*parsed);
  out.hidden = model_entry_hidden(value);
  if (!value.is_object()) return out;
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return out;
  out.outcome = HostModelsAnswer::Outcome::listed;
  for (const Json& element : *data)
    if (auto e = host_model_entry_read(element, host)) out.entries.push_back(std::move(*e));
  return out;
}

namespace {

net::PeerRequest host_models_request() {
  net::PeerRequest r;
  r.method = "GET";
  r.target = "/v1/models";
  r.headers = {{"host", "tovrin-host"}};
  return r;
}

Task<Result<net::PeerResponse>> host_models_send(net::PeerClient& client, net::EndpointAddress to) {
  auto sent = co_await net::net_host_http_send(client, to, host_models_request());
  if (!sent) co_return fail(net::net_host_error_display(sent.error()));
  co_return std::move(*sent);
}

// The whole body, within the size and time a models list needs: a computer that
// sends its head in time and then its body slowly, or without end, is unreadable.
Task<Result<std::string>> host_models_body(net::PeerResponse& response) {
  co_return co_await with_timeout(response.read_all(kHostModelsBodyLimit), kHostModelsBodyTime);
}

}  // namespace

Task<HostModelsAnswer> host_models_full(net::PeerClient& client, net::EndpointAddress host) {
  HostModelsAnswer out;
  out.host = host;
  auto response = co_await with_timeout(host_models_send(client, host), kHostModelsLimit);
  if (!response) {
    out.gate_refused = response.error().text().find(net::kNotAllowedReason) != std::string::npos;
    co_return out;
  }
  auto body = co_await host_models_body(*response);
  if (!body) {
    out.outcome = HostModelsAnswer::Outcome::unreadable;
    co_return out;
  }
  co_return host_models_read(host, *body);
}

Task<std::vector<HostModelsAnswer>> host_models_ask_all(std::shared_ptr<net::PeerClient> client,
                                                        std::vector<net::EndpointAddress> hosts) {
  std::vector<HostModelsAnswer> answers(hosts.size());
  if (hosts.empty()) co_return answers;
  std::vector<Task<void>> asks;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    asks.push_back([](net::PeerClient& c, net::EndpointAddress h, HostModelsAnswer& slot) -> Task<void> {
      slot = co_await host_models_full(c, std::move(h));
    }(*client, hosts[i], answers[i]));
  co_await join_all(std::move(asks));
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (answers[i].host != hosts[i]) answers[i].host = hosts[i];  // a task that never ran: unreachable
  co_return answers;
}

namespace {

// One ask of the brief reading, head and body; an answer whose status is an
// error is no answer.
Task<Result<HostModelsBrief>> host_models_brief_ask(net::PeerClient& client, net::EndpointAddress host) {
  auto response = co_await host_models_send(client, std::move(host));
  if (!response) co_return std::unexpected(std::move(response).error());
  if (response->status() < 200 || response->status() > 299)
    co_return fail(fmt::format("it answered {} {}", response->status(), http::reason_phrase(response->status())));
  HostModelsBrief brief;
  if (auto species = http::find_header(response->headers(), "x-tovrin-species")) {
    const std::string_view s = *species;
    if (std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
      brief.species = std::string(s);
  }
  auto body = co_await response->read_all(kHostModelsBodyLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  std::optional<Json> parsed = json::parse_or_none(*body);
  if (!parsed || !parsed->is_object()) co_return fail("its answer isn't a list of models");
  Json value = std::move(*parsed);
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) co_return fail("its answer isn't a list of models");
  for (const Json& element : *data)
    if (element.is_object())
      if (auto id = element.find("id"); id != element.end() && id->is_string()) brief.ids.push_back(id->get<std::string>());
  brief.hidden = model_entry_hidden(value);
  co_return brief;
}

}  // namespace

Task<std::pair<NodeId, std::optional<HostModelsBrief>>> host_models_brief(net::PeerClient& client,
                                                                          net::EndpointAddress host,
                                                                          std::chrono::steady_clock::duration limit) {
  std::pair<NodeId, std::optional<HostModelsBrief>> out{host.id, std::nullopt};
  // The limit covers the whole answer: a list that comes after it is no answer.
  auto brief = co_await with_timeout(host_models_brief_ask(client, std::move(host)), limit);
  if (brief) out.second = std::move(*brief);
  co_return out;
}

Task<void> grove_lists_gather_job(OpenGrove g, std::vector<net::EndpointAddress> members, std::uint64_t now_ms) {
  (void)co_await grove_lists_gather(g->home, g->host_client, std::move(members), now_ms);
}
Task<void> grove_give_take_job(OpenGrove grove, std::vector<net::EndpointAddress> own, std::uint64_t now_ms) {
  if (own.empty() || grove->home.empty() || !grove->host_client) co_return;
  co_await give_take_exchange_all(grove->home, now_ms, grove->host_client, std::move(own));
}

Task<std::vector<HostModelEntry>> grove_hosts_ask(OpenGrove grove, std::vector<net::EndpointAddress> addresses) {
  std::vector<HostModelEntry> results;
  std::vector<NodeId> hidden, refusing;
  std::set<NodeId> failed;
  auto take = [&](const HostModelsAnswer& a) {
    whereabouts_mark_answered(*grove->whereabouts, a.host.id);
    for (const auto& e : a.entries) results.push_back(e);
    if (a.hidden) hidden.push_back(a.host.id);
  };
  for (const auto& a : co_await host_models_ask_all(grove->host_client, std::move(addresses))) {
    if (a.outcome == HostModelsAnswer::Outcome::unreachable) {
      net::net_host_forget(*grove->host_client, a.host.id);
      // A computer that was reached and turned this one away has not moved.
      if (a.gate_refused) refusing.push_back(a.host.id);
      else failed.insert(a.host.id);
      continue;
    }
    take(a);
  }
  std::vector<net::EndpointAddress> moved = co_await grove_find_hosts(grove->whereabouts, std::move(failed));
  if (!moved.empty())
    for (const auto& a : co_await host_models_ask_all(grove->host_client, std::move(moved)))
      if (a.outcome != HostModelsAnswer::Outcome::unreachable) take(a);
  {
    std::lock_guard lock(grove->words_lock);
    grove->hosts_words = std::move(hidden);
    grove->hosts_refusing = std::move(refusing);
  }
  co_return results;
}

Task<std::vector<HostModelEntry>> grove_models_refresh(OpenGrove grove) {
  const bool changed = grove->whereabouts->changed.exchange(false);
  {
    std::lock_guard lock(grove->models_lock);
    if (grove->models && !changed && grove->steady() - grove->models->first < kModelsFresh)
      co_return grove->models->second;
  }
  std::vector<net::EndpointAddress> snapshot = whereabouts_snapshot(*grove->whereabouts);
  const std::uint64_t now = grove->clock ? grove->clock() : 0;
  std::vector<net::EndpointAddress> own;
  for (const auto& a : snapshot)
    if (grove->peers.own.contains(a.id)) own.push_back(a);
  std::vector<HostModelEntry> result;
  std::vector<Task<void>> jobs;
  // The two upkeep jobs read and write the group's files under the home folder:
  // without the home or without the clock both are skipped.
  if (grove->clock && !grove->home.empty()) {
    jobs.push_back(grove_lists_gather_job(grove, snapshot, now));
    jobs.push_back(grove_give_take_job(grove, std::move(own), now));
  }
  jobs.push_back([](OpenGrove g, std::vector<net::EndpointAddress> s, std::vector<HostModelEntry>& out) -> Task<void> {
    out = co_await grove_hosts_ask(std::move(g), std::move(s));
  }(grove, std::move(snapshot), result));
  co_await join_all(std::move(jobs));
  {
    std::lock_guard lock(grove->models_lock);
    grove->models.emplace(grove->steady(), result);
  }
  co_return result;
}

bool grove_models_cached(RoutingState& grove) {
  if (grove.whereabouts->changed.load()) return false;
  std::lock_guard lock(grove.models_lock);
  return grove.models && grove.steady() - grove.models->first < kModelsFresh;
}

void grove_models_forget(RoutingState& grove) {
  std::lock_guard lock(grove.models_lock);
  grove.models.reset();
}

std::vector<std::string> grove_hosts_words(RoutingState& grove) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(grove.words_lock);
    for (const auto& id : grove.hosts_words) {
      auto it = grove.member_labels.find(id);
      labels.push_back(it != grove.member_labels.end() ? it->second : account::key_fingerprint(id));
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

namespace {

// "a", "a or b", "a, b or c": the choices among the listed files.
std::string grove_join_choices(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string friends_model_files_words() {
  std::vector<std::string> files;
  for (const auto& f : proto::compiled_model_list().files)
    if (std::string name = short_model_name(f.model); std::find(files.begin(), files.end(), name) == files.end())
      files.push_back(std::move(name));
  return files.empty() ? std::string("none") : grove_join_choices(files);
}

std::string grove_unlisted_for_friends_text(const std::vector<std::string>& labels) {
  const bool many = labels.size() > 1;
  return fmt::format(
      "{} {} tovrin hasn't listed for friends (a friend's computer is served {}): ask {} to host one of those, or to "
      "let this computer in as one of their own (tovrin group invite without --friend)",
      labels.empty() ? std::string("no computer") : join_words(labels),
      many ? "serve model files" : "serves a model file", friends_model_files_words(),
      many ? "their owners" : "its owner");
}

std::string grove_hosts_phrase(RoutingState& grove, std::string text) {
  std::vector<std::string> words = grove_hosts_words(grove);
  if (!words.empty()) return grove_unlisted_for_friends_text(words);
  std::vector<std::string> refusing;
  {
    std::lock_guard lock(grove.words_lock);
    for (const auto& id : grove.hosts_refusing) {
      auto it = grove.member_labels.find(id);
      refusing.push_back(it != grove.member_labels.end() ? it->second : account::key_fingerprint(id));
    }
  }
  if (refusing.empty()) return text;
  std::sort(refusing.begin(), refusing.end());
  refusing.erase(std::unique(refusing.begin(), refusing.end()), refusing.end());
  // The gate's own words: this computer is off the group's list there.
  return fmt::format("{}: {} turned this computer away ({}): it isn't on the group's list of members there", text,
                     join_words(refusing), net::kNotAllowedReason);
}

Task<std::optional<std::string>> grove_model_family(OpenGrove grove, std::string model) {
  if (grove->current && grove->current->model == model) co_return grove->current_family;
  std::optional<std::string> family;
  for (const auto& e : co_await grove_models_refresh(grove)) {
    if (e.id != model || !e.family) continue;
    if (!family) family = e.family;
    else if (*family != *e.family) co_return std::nullopt;
  }
  co_return family;
}

Task<std::optional<std::uint32_t>> grove_model_window(OpenGrove grove, std::string model) {
  if (grove->current && grove->current->model == model) co_return grove->current_window;
  std::optional<std::uint32_t> window;
  bool any = false;
  for (const auto& e : co_await grove_models_refresh(grove)) {
    if (e.id != model) continue;
    if (!e.window) co_return std::nullopt;
    window = any ? std::min(*window, *e.window) : *e.window;
    any = true;
  }
  co_return window;
}

Task<std::vector<std::string>> grove_model_names(OpenGrove grove) {
  std::vector<std::string> names;
  if (grove->current) names.push_back(grove->current->model);
  for (const auto& e : co_await grove_models_refresh(grove))
    if (std::find(names.begin(), names.end(), e.id) == names.end()) names.push_back(e.id);
  co_return names;
}

PictureSight grove_vision_of(std::string_view model,
                             const std::optional<std::pair<std::string, std::optional<bool>>>& current,
                             const std::vector<HostModelEntry>& table) {
  auto sight = [](std::optional<bool> v) { return !v ? PictureSight::unknown : *v ? PictureSight::yes : PictureSight::no; };
  std::vector<PictureSight> values;
  if (current && current->first == model) values.push_back(sight(current->second));
  for (const auto& e : table)
    if (e.id == model) values.push_back(sight(e.vision));
  if (values.empty()) return PictureSight::unknown;
  if (std::find(values.begin(), values.end(), PictureSight::no) != values.end()) return PictureSight::no;
  if (std::find(values.begin(), values.end(), PictureSight::unknown) != values.end()) return PictureSight::unknown;
  return PictureSight::yes;
}

Task<PictureSight> grove_model_vision(OpenGrove grove, std::string model) {
  std::optional<std::pair<std::string, std::optional<bool>>> current;
  if (grove->current) current.emplace(grove->current->model, grove->current_vision);
  const std::vector<HostModelEntry> table = co_await grove_models_refresh(grove);
  co_return grove_vision_of(model, current, table);
}

std::string grove_none_serving_sentence(const std::filesystem::path& home, std::string_view name) {
  std::string text = fmt::format("no computer in private group {} serves a model right now", name);
  // When this computer hosts for the group itself, say why its own hosting isn't
  // answering and how to use its model directly.
  if (!home.empty())
    if (auto notice = hosting::hosted_group_notice(home, std::string(name), hosting::on_battery_power(),
                                                   system_wall_clock()()))
      text += ". " + *notice;
  return text;
}

std::string grove_none_serving_text(const std::filesystem::path& home, std::string_view name, RoutingState& grove) {
  // The sentence is built first, this computer's hosting read too, even when the
  // hosts' words take its place.
  std::string sentence = grove_none_serving_sentence(home, name);
  return grove_hosts_phrase(grove, std::move(sentence));
}

Result<std::string> grove_serving_phrase(Result<std::string> choice, const std::optional<std::string>& reason,
                                         RoutingState* grove, const std::optional<std::string>& name) {
  if (choice) return choice;
  if (reason) return fail(*reason);
  if (name && grove) return fail(grove_none_serving_text(grove->home, *name, *grove));
  return fail("no computer in the private group serves a model right now");
}

}  // namespace tovrin::app::groups
