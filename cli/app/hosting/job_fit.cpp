// Fitting a request to the engine's window, the prompt measures, and the friends'
// counts with their file.
#include <cmath>
#include <compare>
#include <limits>

#include "base/files.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/app/hosting/job_counter.hpp"
#include "base/text.hpp"

namespace tovrin::app::hosting {
namespace {

constexpr std::uint64_t kFitDefaultCap = 8192;
constexpr std::uint64_t kMeasureFloor = 2000;
constexpr std::size_t kRatiosKept = 32;

std::uint64_t fit_sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A request's answer cap: a non-negative integer, capped to 32 bits.
std::optional<std::uint64_t> requested_cap(const json::Json& body, const char* key) {
  const json::Json* v = json::member_at(body, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return std::min<std::uint64_t>(v->get<std::uint64_t>(), 0xFFFFFFFFu);
  const std::int64_t n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(n), 0xFFFFFFFFu);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> prompt_estimate(const json::Json& body) {
  std::uint64_t text = 0, pictures = 0;
  if (const json::Json* messages = json::member_at(body, "messages")) {
    const std::uint64_t bytes = json::dump_compact(*messages).size();
    const std::uint64_t inline_bytes = agent::picture_bytes_in_json(*messages);
    text = bytes_token_estimate(bytes > inline_bytes ? bytes - inline_bytes : 0);
    if (messages->is_array())
      for (const auto& m : *messages) pictures = fit_sat_add(pictures, agent::message_pictures_tokens(m));
  }
  if (const json::Json* tools = json::member_at(body, "tools"); tools && !tools->is_null())
    text = fit_sat_add(text, bytes_token_estimate(json::dump_compact(*tools).size()));
  return {text, pictures};
}

std::variant<JobEstimate, FitRefusal> JobCounter::count_fit_max_tokens(json::Json& body) {
  auto [text, pictures] = prompt_estimate(body);
  const double corrected = std::ceil(count_measure_ratio() * static_cast<double>(text));
  const std::uint64_t c = corrected >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(corrected);
  const std::uint64_t reserve = fit_sat_add(fit_sat_add(c, pictures), 256);
  std::uint64_t cap = kFitDefaultCap;
  if (auto m = requested_cap(body, "max_completion_tokens")) cap = *m;
  else if (auto t = requested_cap(body, "max_tokens")) cap = *t;
  if (arrangement_ == ContextArrangement::slots_only)
    return JobEstimate{text, pictures, reserve, static_cast<std::uint32_t>(cap)};
  const std::uint64_t room = usable();
  if (room < fit_sat_add(fit_sat_add(c, pictures), 768)) return FitRefusal{reserve, context_};
  const std::uint64_t granted = std::max<std::uint64_t>(std::min(room - reserve, cap), 1);
  if (body.is_object()) {
    body["max_tokens"] = granted;
    if (body.contains("max_completion_tokens")) body["max_completion_tokens"] = granted;
  }
  return JobEstimate{text, pictures, reserve, static_cast<std::uint32_t>(granted)};
}

void JobCounter::count_measure_note(const JobEstimate& estimate, std::uint64_t prompt_tokens) {
  if (estimate.text < kMeasureFloor) return;
  const std::uint64_t seen = prompt_tokens > estimate.pictures ? prompt_tokens - estimate.pictures : 0;
  const double ratio = static_cast<double>(seen) / static_cast<double>(estimate.text);
  std::lock_guard lock(measures_lock_);
  ratios_.push_back(ratio);
  while (ratios_.size() > kRatiosKept) ratios_.pop_front();
}

double JobCounter::count_measure_ratio() const {
  std::lock_guard lock(measures_lock_);
  std::optional<double> largest;
  for (double r : ratios_)
    if (!std::isnan(r) && (!largest || r > *largest)) largest = r;
  if (!largest) return 1.0;
  return std::clamp(*largest * 1.05, 0.5, 1.0);
}

// ---- friends' counts ----

void count_lift_newcomer(Vtc& counts, const std::string& peer, const std::vector<std::string>& others) {
  auto count_of = [&](const std::string& name) {
    auto it = counts.counts.find(name);
    return it == counts.counts.end() ? 0.0 : it->second;
  };
  double& own = counts.counts[peer];  // created with 0 when absent
  if (!others.empty()) {
    double least = count_of(others.front());
    for (const auto& o : others) least = std::min(least, count_of(o));
    own = std::max(own, least);
  } else if (counts.last && *counts.last != peer) {
    own = std::max(own, count_of(*counts.last));
  }
}

std::string friend_counts_text(const Vtc& counts) {
  json::Json doc = json::Json::object();
  json::Json c = json::Json::object();
  for (const auto& [name, value] : counts.counts) c[name] = std::isfinite(value) ? json::Json(value) : json::Json(nullptr);
  doc["counts"] = std::move(c);
  doc["last"] = counts.last ? json::Json(*counts.last) : json::Json(nullptr);
  return json::dump_compact(doc);
}

Vtc friend_counts_parse(std::string_view text) {
  Vtc out;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return {};
  const json::Json* c = json::member_at(*doc, "counts");
  const json::Json* last = json::member_at(*doc, "last");
  // "last" may be left out: no friend was named last.
  if (!c || !c->is_object() || (last && !(last->is_null() || last->is_string()))) return {};
  for (const auto& [name, value] : c->items()) {
    if (value.is_number()) out.counts[name] = value.get<double>();
    else if (value.is_null()) out.counts[name] = std::numeric_limits<double>::quiet_NaN();
    else return {};
  }
  if (last && last->is_string()) out.last = last->get<std::string>();
  return out;
}

void JobCounter::counts_load(const std::filesystem::path& path) {
  auto text = files::read_file(path, 16u << 20);
  Vtc loaded = text ? friend_counts_parse(*text) : Vtc{};
  std::lock_guard lock(count_lock_);
  counts_ = std::move(loaded);
  if (!counts_path_) counts_path_ = path;
}

void JobCounter::counts_add(const std::string& peer_name, double amount) {
  std::lock_guard lock(count_lock_);
  if (amount > 0 && std::isfinite(amount)) counts_.counts[peer_name] += amount;
  // Handed to the admissions' writer under the lock, so the newest counts are
  // the ones written last.
  counts_write_later(friend_counts_text(counts_));
}

Vtc JobCounter::counts() const {
  std::lock_guard lock(count_lock_);
  return counts_;
}

}  // namespace tovrin::app::hosting
