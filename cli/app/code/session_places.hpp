// What a code session holds of its places beside the shared places context:
// the engine it started or borrowed on this computer and the words about the
// place opened last; opening the first place, and closing everything at the end.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/local_models/model_files.hpp"
#include "cli/app/places/context.hpp"
#include "cli/app/places/probe.hpp"
#include "cli/app/places/records.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {

/// The engine a session runs on this computer, with the file it serves.
struct EngineSlot {
  local_models::LocalModelFile file;
  hosting::LocalEngine engine;
};

/// The spending key delegated for a session on the public network, with the
/// client (signing with the account's own key) that made it and takes it back.
struct SessionDelegation {
  std::shared_ptr<central::ServerClient> client;
  rings::Key32 key{};
};

/// The public network's record for a session: the client its steps go
/// through (signing with the delegated key when the delegation was given) and
/// the account's default model.
struct PublicRecord {
  std::shared_ptr<central::ServerClient> client;
  std::optional<std::string> default_model;
  central::LogKeys log_keys;  // the pinned keys each step's receipt is checked against
};

/// A model file of this computer as the place's entry for it: its name, size
/// and source, and, when an engine runs it, the family and window kept for it. Pure.
places::PlaceModel engine_model_entry(const local_models::LocalModelFile& file,
                                      const std::optional<hosting::LocalEngine>& engine);

struct SessionPlaces {
  std::shared_ptr<places::PlacesContext> context;
  std::optional<hosting::EngineConfig> engine_options;
  // A --server record that would change the saved one of its name: it is used
  // in place of the saved one, and kept only once the server has answered.
  std::optional<places::Server> unsaved_server;

  /// Takes the engine out of the slot (leaving it empty).
  std::optional<EngineSlot> take_engine();
  void put_engine(EngineSlot slot);
  /// The slot's engine's vision and socket, read under one hold of the lock.
  std::pair<std::optional<bool>, std::optional<std::string>> engine_facts() const;
  /// The slot's engine when it serves `path`.
  std::optional<hosting::LocalEngine> engine_for(const std::filesystem::path& path) const;
  /// What the engine slot runs, without waiting: none while another holds it.
  std::optional<places::PlaceModel> running_entry() const;

  /// The engine slot's asynchronous lock, held across an engine's stop and start
  /// so that no other open, switch or close of the session starts, borrows or
  /// stops an engine meanwhile. Dropping the hold lets the next one in.
  using EngineHold = WatchHold;
  /// Waits until no one holds the engine slot and takes it; the error
  /// "cancelled" when the wait is cancelled.
  Task<Result<EngineHold>> engine_hold();

  /// Keeps the session's delegation, or takes it out (leaving none); "owner lock".
  void set_delegation(std::optional<SessionDelegation> delegation);
  std::optional<SessionDelegation> take_delegation();

  /// The one-holder lock of the public record, made on first use.
  central::HoldNonce& public_gate(boost::asio::any_io_executor executor);
  std::optional<PublicRecord> public_slot;  // under the public gate

  /// What the person must be told in the session before the next paid step
  /// (a spending key the public network refused); taken once.
  void warn(std::string text);
  std::vector<std::string> take_warnings();

  void set_seen_words(std::optional<places::PlaceWords> words);
  std::optional<places::PlaceWords> seen_words_read() const;

 private:
  Watch<bool> engine_busy_{false};  // the engine slot's asynchronous lock
  mutable std::mutex engine_lock_;   // the slot's value, never held across an await
  std::optional<EngineSlot> engine_slot;
  mutable std::mutex owner_lock_;  // "owner lock"
  std::optional<SessionDelegation> delegation_;
  std::mutex gate_lock_;
  std::unique_ptr<central::HoldNonce> public_gate_;
  std::mutex warnings_lock_;
  std::vector<std::string> warnings_;
  mutable std::mutex seen_lock_;  // "seen lock"
  std::optional<places::PlaceWords> seen_words;
};

/// A session's places: the shared context made for `home` (model folders,
/// local servers' addresses, the catalog, the key store), every slot empty.
/// Blocking (file reads).
std::shared_ptr<SessionPlaces> session_places_new(std::filesystem::path home, RelayMode relays, bool scrub,
                                                  std::uint64_t daily_limit_micro_credits, std::string device_label);
/// The words of the place opened last, copied out under the seen lock; none
/// without places or before a place said any.
std::optional<places::PlaceWords> places_seen_snapshot(const std::shared_ptr<SessionPlaces>& places);

/// The prompt profile's window cap for a model id (a provider's record of the
/// same name first, as every other profile lookup).
places::WindowCap profile_window_cap();

/// A private group opened once for the session's places and kept.
Task<Result<groups::OpenGrove>> grove_places(const places::PlacesContext& ctx, std::string name);

/// The models a place serves (the public network's from the central server's
/// list), or the person's words.
Task<Result<std::vector<places::PlaceModel>>> place_models(std::shared_ptr<SessionPlaces> places, Place place);

/// Opens a direct place for the model (the named one or the place's first),
/// printing where prompts go on standard error; nothing for a private group or
/// the public network, whose steps the network routes; the person's words on
/// failure. Runs on the main task.
Task<Result<std::optional<places::OpenedPlace>>> places_first_choice(std::optional<std::string> model,
                                                                     std::shared_ptr<SessionPlaces> places,
                                                                     Place place);

/// A private group opened for the session (and kept with its places), and the
/// model settled among those its computers serve: the named one, else the
/// first; what the opening had to say goes to standard error as "  ({})". The
/// group's words when it can't serve. Runs on the main task.
Task<Result<std::string>> places_group_choice(std::optional<std::string> model, std::shared_ptr<SessionPlaces> places,
                                              std::string group);

/// Opens a direct place (this computer, a server, a provider) for the model
/// with nothing printed; the seen words stay as they are. Opening anything but
/// this computer stops the engine the session ran.
Task<Result<places::OpenedPlace>> open_direct_place(std::shared_ptr<SessionPlaces> places, Place place,
                                                     std::string model);
/// Stops the session's engine, leaving the slot empty.
Task<void> engine_slot_empty(std::shared_ptr<SessionPlaces> places);

/// How long the close waits for receipt checks: after an interactive session,
/// and after a task run without a screen (--run, --acp).
inline constexpr std::chrono::seconds kSessionPlacesLimit{5};
inline constexpr std::chrono::seconds kRunPlacesLimit{10};

/// Winds up what the session's places made, in order: the model clients'
/// pending receipt checks (all at once, each at most `limit`), the spending
/// delegation taken back, the engine the session started stopped (a borrowed
/// one is left to hosting). Every error on the way is dropped.
Task<void> places_close(std::shared_ptr<SessionPlaces> places, std::chrono::milliseconds limit);

}  // namespace tovrin::app::code
