// Asking the person's servers what they serve: which servers are there (those in
// servers.json, and Ollama's and LM Studio's when they run here), and each
// server's models with their windows and whether they read pictures, in the
// OpenAI-compatible API and the llama.cpp, LM Studio and Ollama dialects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/places/servers.hpp"

namespace tovrin::places {

enum class ServerKind : std::uint8_t { Ollama = 0, LmApp = 1, Other = 2 };

struct ServerEntry {
  Server server;
  bool found_here = false;  // found by probing this computer, not in servers.json
  ServerKind kind = ServerKind::Other;
};

/// The window of a model whose server gave none.
inline constexpr std::uint32_t kDefaultServerWindow = 8192;

struct ServerModel {
  std::string id;
  std::uint32_t window = kDefaultServerWindow;
  std::uint8_t window_source = 2;  // 0 the server's, 1 the server's window setting, 2 assumed
  std::uint8_t vision = 2;         // 0 no, 1 yes, 2 unknown
  std::optional<std::string> first_note;
  std::optional<std::string> second_note;
};

/// The window a model's prompt profile allows (the model-call client's cap).
using WindowCap = std::function<std::uint32_t(std::string_view model_id)>;

/// The server's place: its address, "your server NAME", its key variable and the model.
DirectPlace server_direct_place(Executor executor, const ServerEntry& entry, std::optional<std::string> model);

/// The servers of servers.json, then Ollama's and LM Studio's when they answer at
/// the given addresses (each asked for 400 ms, both at once). `unsaved`, a
/// record not kept yet, stands in place of the saved one of its name (or after
/// the saved ones). Never fails.
Task<std::vector<ServerEntry>> servers_probe_all(std::filesystem::path home, std::string ollama_address,
                                                 std::string lm_studio_address,
                                                 std::optional<Server> unsaved = std::nullopt);
/// One server's models (at most 100), each with its window and vision; the
/// error of its /models request in the person's words.
Task<Result<std::vector<ServerModel>>> server_probe_window(ServerEntry entry, WindowCap cap);
/// (window, source): the learned window, else the server's setting, else 8,192;
/// then capped by the model's profile.
std::pair<std::uint32_t, std::uint8_t> server_window_choice(std::string_view id, std::optional<std::uint32_t> learned,
                                                            std::optional<std::uint32_t> setting, const WindowCap& cap);

std::optional<std::uint32_t> model_entry_window(const json::Json& entry);
std::uint8_t props_vision(const std::optional<json::Json>& props);
/// One entry of Ollama's running models ("/api/ps"): its name (a string) and its
/// context length (a whole number from 0 to 2^32 - 1), or nothing.
std::optional<std::pair<std::string, std::uint32_t>> running_model_entry(const json::Json& entry);
/// The entries of "/api/ps" that `running_model_entry` reads, in order.
std::vector<std::pair<std::string, std::uint32_t>> ollama_running_list(const json::Json& ps);
/// The window of an Ollama show answer, and whether the person set it (num_ctx).
std::optional<std::pair<std::uint32_t, bool>> ollama_show_window(const json::Json& show);
std::uint8_t ollama_show_vision(const std::optional<json::Json>& show);
std::uint8_t lm_app_vision(const std::optional<json::Json>& models, std::string_view id);

}  // namespace tovrin::places
