// Probing servers: the usual local addresses, model lists, windows and vision.
#include "cli/app/places/probe.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"

namespace tovrin::places {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr auto kUsualWait = 400ms;
constexpr auto kProbeWait = 5000ms;
constexpr std::uint64_t kShowLimit = 4194304;
constexpr size_t kMaxModels = 100;

const std::string kOllamaCloud = "it runs on Ollama's computers";
const std::string kOllamaWindow =
    "Ollama may run a shorter window than the model's unless OLLAMA_CONTEXT_LENGTH is set where Ollama runs";

std::optional<std::uint32_t> whole_u32(const Json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return std::uint32_t(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::int64_t(std::numeric_limits<std::uint32_t>::max()))
    return std::uint32_t(v.get<std::int64_t>());
  return std::nullopt;
}

bool whole_non_negative(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

DirectPlace root_place(Executor ex, const ServerEntry& e) {
  return direct_place_new(std::move(ex), server_root_address(e.server.address), "", e.server.key_env, std::nullopt);
}

Task<std::optional<Json>> optional_get(const DirectPlace& place, std::string path) {
  auto got = co_await direct_get_json(place, std::move(path), kProbeWait);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// POST /api/show on Ollama's root; any failure means no answer, silently.
Task<std::optional<Json>> ollama_show(const DirectPlace& root, const std::string& id) {
  auto request = direct_request_start(root, "POST", "/api/show");
  if (!request) co_return std::nullopt;
  request->total_limit = kProbeWait;
  request->body = json::dump_compact(Json{{"model", id}});
  request->headers.push_back({"Content-Type", "application/json"});
  auto opened = co_await root.client->open(std::move(*request));
  if (!opened || opened->status() < 200 || opened->status() > 299) co_return std::nullopt;
  http::BodyStream stream = std::move(*opened);
  auto body = co_await direct_read_body(stream, kShowLimit);
  if (!body) co_return std::nullopt;
  auto doc = json::parse_strict(*body);
  if (!doc) co_return std::nullopt;
  co_return std::move(*doc);
}

// A usual address answers when its reply has the shape of that server.
Task<void> ask_usual(Executor ex, std::string base, std::string path, const char* key, bool want_array,
                     bool& answered) {
  DirectPlace place = direct_place_new(ex, base, "", std::nullopt, std::nullopt);
  auto got = co_await direct_get_json(place, path, kUsualWait);
  answered = got && got->is_object() && got->contains(key) &&
             (want_array ? (*got)[key].is_array() : (*got)[key].is_string());
}

}  // namespace

DirectPlace server_direct_place(Executor executor, const ServerEntry& entry, std::optional<std::string> model) {
  return direct_place_new(std::move(executor), entry.server.address, your_server_label(entry.server.name),
                          entry.server.key_env, std::move(model));
}

Task<std::vector<ServerEntry>> servers_probe_all(std::filesystem::path home, std::string ollama_address,
                                                 std::string lm_studio_address, std::optional<Server> unsaved) {
  ServersFile file = co_await run_blocking([&] { return servers_load(home); });
  if (unsaved) {
    auto saved = std::find_if(file.servers.begin(), file.servers.end(),
                              [&](const Server& s) { return s.name == unsaved->name; });
    if (saved != file.servers.end()) *saved = *unsaved;
    else file.servers.push_back(*unsaved);
  }
  Executor ex = co_await boost::asio::this_coro::executor;
  bool ollama = false, lmstudio = false;
  std::vector<Task<void>> asks;
  asks.push_back(ask_usual(ex, server_root_address(ollama_address), "/api/version", "version", false, ollama));
  asks.push_back(ask_usual(ex, lm_studio_address, "/models", "data", true, lmstudio));
  co_await join_all(std::move(asks));
  std::vector<ServerEntry> found;
  auto add_found = [&](bool answered, const std::string& address, ServerKind kind) {
    if (!answered) return;
    auto checked = server_address_check(address);
    if (!checked) return;
    found.push_back(ServerEntry{Server{checked->first, checked->second, std::nullopt, std::nullopt}, true, kind});
  };
  add_found(ollama, ollama_address, ServerKind::Ollama);
  add_found(lmstudio, lm_studio_address, ServerKind::LmApp);
  std::vector<ServerEntry> out;
  for (const Server& s : file.servers) {
    ServerKind kind = ServerKind::Other;
    for (const auto& f : found)
      if (f.server.name == s.name) kind = f.kind;
    out.push_back(ServerEntry{s, false, kind});
  }
  for (const auto& f : found) {
    bool listed = std::any_of(file.servers.begin(), file.servers.end(), [&](const Server& s) { return s.name == f.server.name; });
    if (!listed) out.push_back(f);
  }
  co_return out;
}

std::optional<std::uint32_t> model_entry_window(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"max_model_len", "context_length", "max_context_length", "context_window"}) {
    auto it = entry.find(key);
    if (it == entry.end() || !whole_non_negative(*it)) continue;
    return whole_u32(*it);
  }
  return std::nullopt;
}

std::uint8_t props_vision(const std::optional<Json>& props) {
  if (!props) return 2;
  const Json::json_pointer ptr("/modalities/vision");
  if (!props->contains(ptr) || !props->at(ptr).is_boolean()) return 2;
  return props->at(ptr).get<bool>() ? 1 : 0;
}

std::optional<std::pair<std::string, std::uint32_t>> running_model_entry(const Json& entry) {
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("context_length"))
    return std::nullopt;
  auto n = whole_u32(entry["context_length"]);
  if (!n) return std::nullopt;
  return std::pair{entry["name"].get<std::string>(), *n};
}

std::vector<std::pair<std::string, std::uint32_t>> ollama_running_list(const Json& ps) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  if (!ps.is_object() || !ps.contains("models") || !ps["models"].is_array()) return out;
  for (const Json& m : ps["models"])
    if (auto entry = running_model_entry(m)) out.push_back(std::move(*entry));
  return out;
}

std::optional<std::pair<std::uint32_t, bool>> ollama_show_window(const Json& show) {
  if (!show.is_object()) return std::nullopt;
  if (auto p = show.find("parameters"); p != show.end() && p->is_string()) {
    std::string_view text = p->get_ref<const std::string&>();
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto words = split_white_space(line);
      if (words.size() < 2 || words[0] != "num_ctx") continue;
      std::string_view digits = words[1].starts_with("+") ? words[1].substr(1) : words[1];
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      // Leading zeros add nothing: 000000000016384 is 16384.
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() > 10) continue;
      const unsigned long long n = std::stoull(std::string(digits));
      if (n > std::numeric_limits<std::uint32_t>::max()) continue;
      return std::pair{std::uint32_t(n), true};
    }
  }
  if (auto info = show.find("model_info"); info != show.end() && info->is_object()) {
    for (const auto& [key, value] : info->items()) {  // byte order
      if (!std::string_view(key).ends_with(".context_length")) continue;
      if (auto n = whole_u32(value)) return std::pair{*n, false};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint8_t ollama_show_vision(const std::optional<Json>& show) {
  if (!show || !show->is_object() || !show->contains("capabilities") || !(*show)["capabilities"].is_array()) return 2;
  for (const Json& c : (*show)["capabilities"])
    if (c.is_string() && c.get_ref<const std::string&>() == "vision") return 1;
  return 0;
}

std::uint8_t lm_app_vision(const std::optional<Json>& models, std::string_view id) {
  if (!models || !models->is_object() || !models->contains("data") || !(*models)["data"].is_array()) return 2;
  for (const Json& m : (*models)["data"]) {
    if (!m.is_object() || !m.contains("id") || !m["id"].is_string() || m["id"].get_ref<const std::string&>() != id)
      continue;
    if (!m.contains("type") || !m["type"].is_string()) return 2;
    return m["type"].get_ref<const std::string&>() == "vlm" ? 1 : 0;
  }
  return 2;
}

std::pair<std::uint32_t, std::uint8_t> server_window_choice(std::string_view id, std::optional<std::uint32_t> learned,
                                                            std::optional<std::uint32_t> setting, const WindowCap& cap) {
  std::pair<std::uint32_t, std::uint8_t> choice{kDefaultServerWindow, 2};
  if (learned && *learned) choice = {*learned, 0};
  else if (setting && *setting) choice = {*setting, 1};
  if (cap) choice.first = std::min(choice.first, cap(id));
  return choice;
}

Task<Result<std::vector<ServerModel>>> server_probe_window(ServerEntry entry, WindowCap cap) {
  Executor ex = co_await boost::asio::this_coro::executor;
  const DirectPlace own = server_direct_place(ex, entry, std::nullopt);
  const DirectPlace root = root_place(ex, entry);
  auto listed = co_await direct_get_json(own, "/models", kProbeWait);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<Json> entries;
  if (listed->is_object() && listed->contains("data") && (*listed)["data"].is_array())
    for (const Json& e : (*listed)["data"]) {
      if (entries.size() == kMaxModels) break;
      entries.push_back(e);
    }
  std::optional<Json> props;
  if (entry.kind != ServerKind::Ollama) props = co_await optional_get(root, "/props");
  std::optional<std::uint32_t> props_window;
  const bool own_windows = std::any_of(entries.begin(), entries.end(), [](const Json& e) { return model_entry_window(e).has_value(); });
  if (props && !own_windows && props->is_object()) {
    const Json::json_pointer nested("/default_generation_settings/n_ctx");
    if (props->contains(nested)) props_window = whole_u32(props->at(nested));
    else if (props->contains("n_ctx")) props_window = whole_u32((*props)["n_ctx"]);
  }
  std::optional<Json> lm_models;
  if (entry.kind == ServerKind::LmApp) lm_models = co_await optional_get(root, "/api/v0/models");
  std::vector<std::pair<std::string, std::uint32_t>> running;
  if (entry.kind == ServerKind::Ollama) {
    std::optional<Json> ps = co_await optional_get(root, "/api/ps");
    if (ps) running = ollama_running_list(*ps);
  }
  std::vector<ServerModel> models;
  for (const Json& e : entries) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || e["id"].get_ref<const std::string&>().empty())
      continue;
    const std::string raw = e["id"].get<std::string>();
    ServerModel m;
    m.id = printable_first_chars(raw, 200);
    std::optional<std::uint32_t> learned;
    if (entry.kind == ServerKind::Ollama) {
      std::optional<std::uint32_t> running_window;
      // The first running entry of that name holds the window.
      for (const auto& [name, ctx] : running)
        if (name == raw) {
          running_window = ctx;
          break;
        }
      std::optional<Json> show = co_await ollama_show(root, raw);
      bool set_by_person = false;
      if (running_window) learned = running_window;
      else if (show)
        if (auto w = ollama_show_window(*show)) {
          learned = w->first;
          set_by_person = w->second;
        }
      if (!running_window && !set_by_person) m.second_note = kOllamaWindow;
      if (ascii_lower(raw).find("cloud") != std::string::npos) m.first_note = kOllamaCloud;
      m.vision = ollama_show_vision(show);
    } else {
      learned = model_entry_window(e);
      if (!learned) learned = props_window;
      m.vision = entry.kind == ServerKind::LmApp ? lm_app_vision(lm_models, raw) : props_vision(props);
    }
    std::tie(m.window, m.window_source) = server_window_choice(m.id, learned, entry.server.window, cap);
    models.push_back(std::move(m));
  }
  co_return models;
}

}  // namespace tovrin::places
