// Decoding host-status.json for the commands that look at a hosting process.
#include "cli/app/hosting/status.hpp"

#include <limits>

#include "base/json.hpp"
#include "cli/app/local_models/paths.hpp"

namespace tovrin::app::hosting {
namespace {

const json::Json* present(const json::Json& object, std::string_view key) {
  const json::Json* value = json::member_at(object, key);
  return value && !value->is_null() ? value : nullptr;
}

Result<std::optional<std::string>> optional_text(const json::Json& object, std::string_view key) {
  const json::Json* value = present(object, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(json::invalid_type(*value, "a string").context(std::string(key)));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_whole(const json::Json& object, std::string_view key,
                                                    std::uint64_t most) {
  const json::Json* value = present(object, key);
  if (!value) return std::optional<std::uint64_t>();
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > most)
    return std::unexpected(json::invalid_type(*value, "an unsigned integer").context(std::string(key)));
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<HostPhase> phase_from(const json::Json& object) {
  const std::string* word = json::string_at(object, "phase");
  if (!word) return fail("missing field `phase` in struct HostStatus");
  if (*word == "starting") return HostPhase::Starting;
  if (*word == "serving") return HostPhase::Serving;
  if (*word == "paused") return HostPhase::Paused;
  if (*word == "released") return HostPhase::Released;
  if (*word == "stopped") return HostPhase::Stopped;
  return fail("unknown variant `" + *word + "`, expected variant identifier");
}

Status read_sharing(const json::Json& object, HostStatusView& status) {
  const json::Json* sharing = present(object, "sharing");
  if (!sharing) return {};
  if (!sharing->is_object()) return std::unexpected(json::invalid_type(*sharing, "struct Shared"));
  status.socket = TOVRIN_TRY(optional_text(*sharing, "socket"));
  if (auto w = TOVRIN_TRY(optional_whole(*sharing, "window", std::numeric_limits<std::uint32_t>::max())))
    status.window = std::uint32_t(*w);
  return {};
}

}  // namespace

Result<HostStatusView> host_status_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const json::Json& object = *parsed;
  if (!object.is_object()) return std::unexpected(json::invalid_type(object, "struct HostStatus"));
  HostStatusView status;
  status.phase = TOVRIN_TRY(phase_from(object));
  status.model = TOVRIN_TRY(optional_text(object, "model"));
  status.why = TOVRIN_TRY(optional_text(object, "why"));
  const json::Json* groves = present(object, "groves");
  if (!groves || !groves->is_array()) return fail("missing field `groves` in struct HostStatus");
  for (const auto& name : *groves) {
    if (!name.is_string()) return std::unexpected(json::invalid_type(name, "a string"));
    status.groves.push_back(name.get<std::string>());
  }
  if (const json::Json* forest = present(object, "forest")) {
    if (!forest->is_boolean()) return std::unexpected(json::invalid_type(*forest, "a boolean").context("forest"));
    status.forest = forest->get<bool>();
  }
  status.jobs = TOVRIN_TRY(optional_whole(object, "jobs", std::numeric_limits<std::uint64_t>::max())).value_or(0);
  status.started_ms = TOVRIN_TRY(optional_whole(object, "started_ms", std::numeric_limits<std::uint64_t>::max()));
  auto updated = TOVRIN_TRY(optional_whole(object, "updated_ms", std::numeric_limits<std::uint64_t>::max()));
  if (!updated) return fail("missing field `updated_ms` in struct HostStatus");
  status.updated_ms = *updated;
  status.pid = std::uint32_t(
      TOVRIN_TRY(optional_whole(object, "pid", std::numeric_limits<std::uint32_t>::max())).value_or(0));
  status.engine = TOVRIN_TRY(optional_text(object, "engine"));
  if (auto c = TOVRIN_TRY(optional_whole(object, "context", std::numeric_limits<std::uint32_t>::max())))
    status.context = std::uint32_t(*c);
  status.family = TOVRIN_TRY(optional_text(object, "family"));
  status.file = TOVRIN_TRY(optional_text(object, "file"));
  if (const json::Json* vision = present(object, "vision")) {
    if (!vision->is_boolean()) return std::unexpected(json::invalid_type(*vision, "a boolean"));
    status.vision = vision->get<bool>();
  }
  TOVRIN_TRY_STATUS(read_sharing(object, status));
  return status;
}

std::optional<HostStatusView> host_status_read(const std::filesystem::path& home, std::uint64_t now_ms) {
  auto text = local_models::read_small_text_file(home / "host-status.json");
  if (!text) return std::nullopt;
  auto status = host_status_from_json(*text);
  if (!status) return std::nullopt;
  const std::uint64_t age = now_ms > status->updated_ms ? now_ms - status->updated_ms : 0;
  if (age > kStatusFreshMs && status->phase != HostPhase::Stopped) return std::nullopt;
  return std::move(*status);
}

bool status_process_alive(const HostStatusView& status) {
  return process_alive(HostStatus{status.phase, status.pid});
}

}  // namespace tovrin::app::hosting
