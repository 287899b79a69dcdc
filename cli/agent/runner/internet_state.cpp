#include "cli/agent/runner/internet_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/runner/package_sites.hpp"
#include "cli/agent/runner/permission_commands.hpp"
#include "cli/agent/sandbox/site_names.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProxySocketName = "tovrin-proxy.sock";

// The sites of the "reach" rules among `rules`, in order, each line read as
// every permission rule is.
std::vector<std::string> reach_sites(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const std::string& line : rules) {
    permissions::RuleOrMessage read = permissions::parse_permission_rule(line);
    auto* rule = std::get_if<permissions::PermissionRule>(&read);
    if (rule && rule->kind == permissions::RuleKind::reach) out.push_back(std::move(rule->text));
  }
  return out;
}

std::vector<std::string> rule_texts(const std::vector<permissions::PermissionRule>& rules) {
  std::vector<std::string> out;
  for (const permissions::PermissionRule& rule : rules) out.push_back(permissions::permission_rule_text(rule));
  return out;
}

// The task's package cache folder: the project's own root when the person set
// one, else the usual root, joined with the project's folder key.
std::optional<fs::path> package_cache_folder(const TurnState& state) {
  std::optional<fs::path> root;
  if (std::optional<std::string> own = project_package_cache(state.options.home_folder, state.folder)) {
    const char* home = std::getenv("HOME");
    if (!own->starts_with("~/")) root = fs::path(*own);
    else if (home != nullptr && *home != '\0') root = fs::path(home) / own->substr(2);
  } else {
    root = package_cache_root();
  }
  if (!root) return std::nullopt;
  auto key = folder_key_hex16(state.folder);
  if (!key) return std::nullopt;
  return *root / *key;
}

json::Json refusal_json(const SiteRefusal& r) {
  return json::Json{{"site", r.site}, {"port", r.port}, {"reason", site_refusal_words(r.reason, r.site, r.port)}};
}

}  // namespace

SiteReachRules internet_state_snapshot(const SharedSiteRules& shared) {
  std::shared_lock lock(shared.lock);
  return shared.rules;
}

bool internet_state_store(SharedSiteRules& shared, SiteReachRules fresh) {
  std::unique_lock lock(shared.lock);
  const SiteReachRules& old = shared.rules;
  const bool changed = old.packages != fresh.packages || old.allowed != fresh.allowed;
  fresh.read_note = old.read_note;  // what the task has read still cuts it off
  shared.rules = std::move(fresh);
  return changed;
}

SiteReachRules internet_state_build(const std::vector<std::string>& allowed, const std::vector<std::string>& refused) {
  SiteReachRules rules;
  std::vector<std::string> sites = reach_sites(allowed);
  rules.denied = reach_sites(refused);
  auto has = [](const std::vector<std::string>& list, std::string_view site) {
    return std::find(list.begin(), list.end(), site) != list.end();
  };
  rules.packages = has(sites, "packages") && !has(rules.denied, "packages");
  for (std::string& site : sites) {
    if (site == "packages") continue;
    if (!rules.allowed.empty() && rules.allowed.back() == site) continue;
    rules.allowed.push_back(std::move(site));
  }
  return rules;
}

std::string internet_allowed_words(const SiteReachRules& rules) {
  std::vector<std::string> items;
  if (rules.packages) items.push_back(fmt::format("package sites ({})", kPackageRegistries));
  items.insert(items.end(), rules.allowed.begin(), rules.allowed.end());
  return names_joined(items);
}

std::optional<fs::path> package_cache_root() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  fs::path base = xdg != nullptr && xdg[0] == '/' ? fs::path(xdg) : fs::path(home) / ".cache";
  return base / "tovrin" / "code" / "packages";
}

std::optional<std::string> project_package_cache(const std::optional<fs::path>& home, const fs::path& project) {
  if (!home) return std::nullopt;
  auto path = permissions::permissions_file_path(*home, project);
  if (!path) return std::nullopt;
  auto file = permissions::permissions_file_read(*path);
  if (!file || !*file) return std::nullopt;  // a file that can't be read is told where its rules are read
  return (*file)->package_cache;
}

void package_cache_set(TurnState& state, std::optional<fs::path> folder) {
  if (folder) {
    std::error_code ec;
    fs::create_directories(*folder, ec);  // a folder that can't be made is used as named
    fs::path canonical = fs::canonical(*folder, ec);
    if (!ec) folder = std::move(canonical);
  }
  state.package_cache = std::move(folder);
}

namespace {

// The "internet" record of the rules as they are now and of the task's cache.
void internet_record_write(TurnState& state, const SiteReachRules& rules) {
  json::Json caches = nullptr;
  if (state.package_cache) caches = to_valid_utf8(state.package_cache->native());
  turn_record(state, "internet",
              json::Json{{"packages", rules.packages},
                         {"sites", rules.allowed},
                         {"words", internet_allowed_words(rules)},
                         {"caches", std::move(caches)}});
}

}  // namespace

void internet_state_refresh(TurnState& state) {
  const permissions::PermissionSet lists = task_site_permissions_now(state);
  SiteReachRules fresh = internet_state_build(rule_texts(lists.allow), rule_texts(lists.deny));
  const bool packages = fresh.packages;
  const bool changed = internet_state_store(*state.internet->rules, std::move(fresh));
  package_cache_set(state, packages ? package_cache_folder(state) : std::nullopt);
  // A change that takes every site away is written too: the record before it
  // would otherwise still say what the sandbox's commands can reach.
  if (state.task_begun && changed) internet_record_write(state, internet_state_snapshot(*state.internet->rules));
}

void internet_state_record(TurnState& state) {
  SiteReachRules rules = internet_state_snapshot(*state.internet->rules);
  if (!rules.packages && rules.allowed.empty() && !state.package_cache) return;
  internet_record_write(state, rules);
}

void internet_state_resumed(TurnState& state, bool recorded_before) {
  if (recorded_before) internet_record_write(state, internet_state_snapshot(*state.internet->rules));
  else internet_state_record(state);
}

void internet_state_load(TurnState& state) { internet_state_record(state); }

std::pair<std::vector<std::string>, std::vector<SiteRefusal>> proxy_sites_take(SharedProxyRecord& record) {
  std::lock_guard lock(record.lock);
  std::pair<std::vector<std::string>, std::vector<SiteRefusal>> out{std::move(record.record.reached),
                                                                     std::move(record.record.refused)};
  record.record = InternetProxyRecord{};
  return out;
}

std::string internet_note_refused_sites(TurnState& state, std::string_view command, std::uint32_t step) {
  std::string note;
  // A package command the gate kept in the sandbox says that it needed no o.
  if (std::optional<std::string> pending = std::exchange(state.pending_package_command, std::nullopt);
      pending && *pending == command)
    note = runner::kRanInsideNote;
  auto [reached, refused] = proxy_sites_take(*state.internet->record);
  if (reached.empty() && refused.empty()) return note;
  json::Json refusals = json::Json::array();
  for (const SiteRefusal& r : refused) refusals.push_back(refusal_json(r));
  turn_record(state, "reached",
              json::Json{{"step", step}, {"command", std::string(command)}, {"reached", reached},
                         {"refused", std::move(refusals)}});
  for (const SiteRefusal& r : refused) {
    const std::string why = site_refusal_words(r.reason, r.site, r.port);
    turn_emit(state, turn_note_info(fmt::format("tovrin refused {} for a command: {}", r.site, why)));
    note += fmt::format("\n(tovrin refused {}: {}.)", r.site, why);
  }
  if (!refused.empty())
    note +=
        "\n(If the command must reach a site that's refused, tell the person, or run it again with outside: true and "
        "say why: the person is asked, and it runs once outside the sandbox.)";
  return note;
}

Task<void> command_proxy_prepare(TurnState& state, CommandContext& context) {
  context.proxy.reset();
  if (!context.settings.runs_in_sandbox) co_return;
  co_await probe_sandbox_off_thread(context);
  const SandboxKind& kind = context.kind_override ? *context.kind_override : sandbox_kind();
  if (std::holds_alternative<SandboxMissing>(kind)) co_return;
  std::optional<fs::path> socket;
  if (std::holds_alternative<SandboxBubblewrap>(kind)) socket = context.settings.temporary / kProxySocketName;
  Executor executor = co_await boost::asio::this_coro::executor;
  std::optional<InternetProxyAddress> address =
      internet_proxy_for_command(*state.internet, executor, socket, state.secret_read);
  context.settings.package_cache = state.package_cache;
  if (address) context.proxy = ProxyHandle{address->url, address->socket_path, address->forwarder_port};
}

}  // namespace tovrin::agent
