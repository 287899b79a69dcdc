// The session's places object for its worker.
#include "cli/app/code/place_switcher.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cli/app/code/place_words.hpp"

namespace tovrin::app::code {
namespace {

namespace rz = tui::rozadu;

rz::PlaceModel switcher_model_of(const places::PlaceModel& m) {
  rz::PlaceModel out = rz::PlaceModel::named(m.id);
  out.size = m.bytes;
  out.family = m.family;
  if (!m.source.empty()) out.source_words = m.source;
  if (m.prices) out.dollar_prices = std::pair{m.prices->input, m.prices->output};
  if (m.words) out.server_facts = rz::ServerFacts{m.words->window_source, m.words->reach, m.words->note};
  out.window = m.window;
  return out;
}

Result<rz::AnswerWords> not_built_answer(std::string_view what) {
  return rz::AnswerWords{fmt::format("{} is not in this build yet", what), false};
}

class SessionPlaceSwitcher : public rz::PlaceSwitcher {
 public:
  explicit SessionPlaceSwitcher(std::shared_ptr<SessionPlaces> places) : places_(std::move(places)) {}

  std::vector<std::string> group_names() override {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(places_->context->home / "groves", ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  Task<Result<std::vector<rz::PlaceModel>>> models_at(std::string label) override {
    const std::optional<Place> place = place_parse_label(label);
    if (!place) co_return fail(fmt::format("there's no place {}", label));
    auto listed = co_await place_models(places_, *place);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    std::vector<rz::PlaceModel> out;
    for (const auto& m : *listed) out.push_back(switcher_model_of(m));
    co_return out;
  }
  Task<std::optional<std::string>> why_no_models(std::string) override { co_return std::nullopt; }
  Task<Result<std::shared_ptr<agent::ModelClient>>> open_model(std::string, std::string) override {
    co_return fail("moving the task to another place or model is not in this build yet");
  }
  Task<std::optional<std::uint64_t>> public_card() override { co_return std::nullopt; }
  Task<std::string> doctor_checks() override { co_return "tovrin doctor's checks are not in this build yet"; }
  Task<std::vector<rz::PlaceListing>> all_models() override { co_return std::vector<rz::PlaceListing>{}; }
  std::optional<rz::PlaceModel> model_entry(std::string, std::string) override { return std::nullopt; }
  Task<rz::AnswerWords> add_server(std::string) override { co_return *not_built_answer("/model add"); }
  Task<rz::AnswerWords> allow_server(std::string) override { co_return *not_built_answer("/model allow"); }
  Task<rz::AnswerWords> connect_provider(std::string, std::string) override { co_return *not_built_answer("/connect"); }
  Task<rz::AnswerWords> disconnect_provider(std::string) override { co_return *not_built_answer("/disconnect"); }
  Task<std::uint64_t> group_serving_count(std::string, std::string) override { co_return 0; }

 private:
  std::shared_ptr<SessionPlaces> places_;
};

}  // namespace

std::shared_ptr<tui::rozadu::PlaceSwitcher> place_switcher_new(std::shared_ptr<SessionPlaces> places) {
  return std::make_shared<SessionPlaceSwitcher>(std::move(places));
}

}  // namespace tovrin::app::code
