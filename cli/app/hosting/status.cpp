// Reading and writing host-status.json.
#include "cli/app/hosting/status.hpp"

#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/local_models/paths.hpp"

namespace tovrin::app::hosting {
namespace {

constexpr std::uint64_t kU32Most = std::numeric_limits<std::uint32_t>::max();

Result<HostPhase> status_phase_read(const json::ObjectReader& r) {
  const std::string word = TOVRIN_TRY(r.required<std::string>("phase"));
  for (HostPhase p : {HostPhase::Starting, HostPhase::Serving, HostPhase::Paused, HostPhase::Released,
                      HostPhase::Stopped})
    if (word == host_phase_word(p)) return p;
  return fail(Error("unknown variant `" + word +
                    "`, expected variant identifier one of `starting`, `serving`, `paused`, `released`, `stopped`")
                  .context("field `phase`"));
}

Result<std::optional<std::uint32_t>> status_u32_read(const json::ObjectReader& r, std::string_view key) {
  auto n = TOVRIN_TRY(r.optional<std::uint64_t>(key));
  if (!n) return std::optional<std::uint32_t>();
  if (*n > kU32Most)
    return fail(Error(fmt::format("invalid value: integer `{}`, expected u32", *n)).context("field `" + std::string(key) + "`"));
  return std::optional<std::uint32_t>(std::uint32_t(*n));
}

Result<SharedFacts> status_sharing_read(const json::ObjectReader& r) {
  SharedFacts s;
  s.socket = TOVRIN_TRY(r.optional<std::string>("socket"));
  s.window = TOVRIN_TRY(status_u32_read(r, "window"));
  s.part = TOVRIN_TRY(status_u32_read(r, "part"));
  s.models_may_use = TOVRIN_TRY(r.required<std::uint64_t>("models_may_use"));
  s.memory_set = TOVRIN_TRY(r.required<bool>("memory_set"));
  s.left = TOVRIN_TRY(r.required<std::uint64_t>("left"));
  return s;
}

json::OrderedJson nullable(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

}  // namespace

std::string_view host_phase_word(HostPhase phase) {
  switch (phase) {
    case HostPhase::Starting: return "starting";
    case HostPhase::Serving: return "serving";
    case HostPhase::Paused: return "paused";
    case HostPhase::Released: return "released";
    case HostPhase::Stopped: return "stopped";
  }
  return "stopped";
}

Result<HostStatusView> host_status_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct HostStatus"));
  auto r = json::ObjectReader::open(*parsed);
  if (!r) return std::unexpected(std::move(r).error());
  HostStatusView s;
  s.phase = TOVRIN_TRY(status_phase_read(*r));
  s.model = TOVRIN_TRY(r->optional<std::string>("model"));
  s.why = TOVRIN_TRY(r->optional<std::string>("why"));
  s.forest = TOVRIN_TRY(r->required<bool>("forest"));
  s.groves = TOVRIN_TRY(r->required<std::vector<std::string>>("groves"));
  s.jobs = TOVRIN_TRY(r->required<std::uint64_t>("jobs"));
  s.started_ms = TOVRIN_TRY(r->required<std::uint64_t>("started_ms"));
  s.updated_ms = TOVRIN_TRY(r->required<std::uint64_t>("updated_ms"));
  s.pid = TOVRIN_TRY(status_u32_read(*r, "pid")).value_or(0);
  s.hours = TOVRIN_TRY(r->optional<std::string>("hours"));
  s.engine = TOVRIN_TRY(r->optional<std::string>("engine"));
  s.context = TOVRIN_TRY(status_u32_read(*r, "context"));
  s.family = TOVRIN_TRY(r->optional<std::string>("family"));
  s.file = TOVRIN_TRY(r->optional<std::string>("file"));
  s.vision = TOVRIN_TRY(r->optional<bool>("vision"));
  if (const json::Json* sharing = r->find("sharing"); sharing && !sharing->is_null()) {
    if (!sharing->is_object())
      return std::unexpected(json::at_field(json::invalid_type(*sharing, "struct Shared"), "sharing"));
    auto inner = json::ObjectReader::open(*sharing, "sharing");
    if (!inner) return std::unexpected(std::move(inner).error());
    s.sharing = TOVRIN_TRY(status_sharing_read(*inner));
  }
  return s;
}

std::string host_status_to_json(const HostStatusView& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["phase"] = std::string(host_phase_word(s.phase));
  o["model"] = nullable(s.model);
  o["why"] = nullable(s.why);
  o["forest"] = s.forest;
  o["groves"] = s.groves;
  o["jobs"] = s.jobs;
  o["started_ms"] = s.started_ms;
  o["updated_ms"] = s.updated_ms;
  o["pid"] = s.pid;
  if (s.hours) o["hours"] = *s.hours;
  if (s.engine) o["engine"] = *s.engine;
  if (s.context) o["context"] = *s.context;
  if (s.family) o["family"] = *s.family;
  if (s.file) o["file"] = *s.file;
  if (s.vision) o["vision"] = *s.vision;
  if (s.sharing) {
    json::OrderedJson sh = json::OrderedJson::object();
    if (s.sharing->socket) sh["socket"] = *s.sharing->socket;
    if (s.sharing->window) sh["window"] = *s.sharing->window;
    if (s.sharing->part) sh["part"] = *s.sharing->part;
    sh["models_may_use"] = s.sharing->models_may_use;
    sh["memory_set"] = s.sharing->memory_set;
    sh["left"] = s.sharing->left;
    o["sharing"] = std::move(sh);
  }
  // Paths that aren't UTF-8 are written with U+FFFD in place of their bad bytes.
  return json::dump_compact(o);
}

std::filesystem::path host_status_path(const std::filesystem::path& home) { return home / "host-status.json"; }

std::optional<HostStatusView> host_status_read(const std::filesystem::path& home, std::uint64_t now_ms) {
  auto text = local_models::read_small_text_file(host_status_path(home));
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

bool HostStatusWriter::due(const HostStatusView& status, std::uint64_t now_ms) const {
  if (last_ && last_->phase == status.phase && last_->model == status.model && last_->why == status.why &&
      last_->jobs == status.jobs && last_->hours == status.hours) {
    const std::uint64_t since = now_ms > last_->updated_ms ? now_ms - last_->updated_ms : 0;
    return since >= kStatusRewriteMs;
  }
  return true;
}

HostStatusWriter host_status_writer_new(const fs::path& home) { return HostStatusWriter(home); }

void HostStatusWriter::host_status_write(HostStatusView status, std::uint64_t now_ms) {
  if (!due(status, now_ms)) return;
  status.updated_ms = now_ms;
  if (files::write_file_atomic(path_, host_status_to_json(status))) last_ = std::move(status);
}

}  // namespace tovrin::app::hosting
