// The places of a session as the worker sees them: one model as a place serves
// it, the session's places object (made by the program and handed in), and the
// worker's current place with the rows /model last showed. A place is named
// here by its label ("Dozovo", "grove {}", "this computer", "your server {}",
// "provider {}"), the form task records keep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/tui/doctor/doctor_report.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/agent/model.hpp"

namespace tovrin::tui::rozadu {

/// What a server says about itself and its model.
struct ServerFacts {
  std::optional<std::string> window_source;  // "set by you", "assumed", "the server's"
  std::optional<std::string> reach;          // who reads the steps there
  std::optional<std::string> note;
};

/// One model as a place serves it.
struct PlaceModel {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> credit_prices;  // whole credits a million tokens read, written
  std::optional<std::uint64_t> size;                                       // bytes
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dollar_prices;  // thousandths of a dollar a million tokens
  std::string name;
  std::optional<std::string> family;
  std::optional<std::string> source_words;
  std::optional<ServerFacts> server_facts;
  std::optional<std::uint32_t> window;
  static PlaceModel named(std::string name) {
    PlaceModel m;
    m.name = std::move(name);
    return m;
  }
};

/// One place's models as the listing of every place gives them.
struct PlaceOverview {
  std::string place, heading;
  std::vector<PlaceModel> models;
  std::optional<std::string> failure;
};

/// An answer in words, marked as a success or a failure.
struct AnswerWords {
  std::string text;
  bool ok = true;
};

/// The session's places object. Shared; any task may call it. A place is
/// named by its label throughout.
class PlacesService {
 public:
  virtual ~PlacesService() = default;
  /// The person's private groups, sorted; does not wait.
  virtual std::vector<std::string> group_names() = 0;
  /// The models the place offers now, or why not (the error's text).
  virtual Task<Result<std::vector<PlaceModel>>> place_models(std::string place) = 0;
  /// For a private group the session has open: its computers' words about
  /// the files they don't list for friends, when they say any; none for
  /// every other place.
  virtual Task<std::optional<std::string>> group_unlisted_note(std::string place) = 0;
  /// A model client for that model there, or why not.
  virtual Task<Result<std::shared_ptr<agent::ModelClient>>> open_place(std::string place, std::string model) = 0;
  /// Whether the account answers on tovrin' server, as the spendable credits
  /// it answered with (the public network's card shows them); none when it
  /// didn't answer or this computer has no account there.
  virtual Task<std::optional<std::uint64_t>> account_answers() = 0;
  /// The findings of tovrin doctor's checks on this computer; never fails.
  virtual Task<std::vector<DoctorFinding>> doctor_checks() = 0;
  /// Every place it reaches with its models, in the listing's order.
  virtual Task<std::vector<PlaceOverview>> places_overview() = 0;
  /// This computer's entry for the model its engine runs now, when that is
  /// the model; does not wait (none while another holds the engine).
  virtual std::optional<PlaceModel> running_model_entry(std::string place, std::string model) = 0;
  /// /model add's typed words: the server added, and the words for the person.
  virtual Task<AnswerWords> server_add(std::string typed) = 0;
  virtual Task<AnswerWords> server_allow(std::string name) = 0;
  virtual Task<AnswerWords> provider_key_add(std::string provider, std::string key) = 0;
  virtual Task<AnswerWords> provider_key_remove(std::string provider) = 0;
  /// How many computers of a private group serve the model now, at least 1
  /// (1 for every other place, and for a group that can't be opened).
  virtual Task<std::uint64_t> group_computers_serving(std::string place, std::string model) = 0;
  /// What the places had to warn of since last asked (a spending key the
  /// public network refused), each a failure for the person to see.
  virtual std::vector<std::string> take_warnings() { return {}; }
  /// Who runs the place and what it costs, in lines, said when the task moves
  /// there with that model; does not wait.
  virtual std::vector<std::string> about_lines(std::string /*place*/, const PlaceModel& /*model*/) { return {}; }
};

/// The worker's current place.
struct WorkerPlace {
  std::optional<std::string> current;                       // the place's label
  std::vector<std::pair<std::string, std::string>> rows;    // place, model: what /model N counts
  std::shared_ptr<agent::ModelClient> public_client;        // in use when the task last moved to the public network
  std::shared_ptr<PlacesService> switcher;                  // none: the session can't move
};

/// Moves the record to `place`: the rows stay only for the same place again;
/// the public network's client is kept when the place is the public network.
void worker_place_set(WorkerPlace& record, std::string place, std::shared_ptr<agent::ModelClient> client);

/// The switcher and the current place, or nothing after `notice` was told
/// `kNoSwitcherWords`.
template <class Notice>
std::optional<std::pair<std::shared_ptr<PlacesService>, std::string>> worker_switcher_get(const WorkerPlace& record,
                                                                                           Notice&& notice) {
  if (record.switcher && record.current) return std::pair{record.switcher, *record.current};
  notice(std::string(kNoSwitcherWords));
  return std::nullopt;
}

/// The place's words: "the public network", "private group {}", "this
/// computer", "your server · {}" (trimmed), a provider's display name; the
/// label unchanged when it is none of the forms.
std::string place_label_kind_words(std::string_view label);
/// "in {}" for the public network and a group, "on {}" for the others; nothing
/// when the label names no place.
std::optional<std::string> place_label_description(std::string_view label);

}  // namespace tovrin::tui::rozadu
