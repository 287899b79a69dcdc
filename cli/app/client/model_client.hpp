// The model client: the one object behind the agent's model interface for one
// model at one place. It keeps what outlives a step: the name, the place, the
// scrubber with its placeholders, the settled public-network jobs whose receipts
// are not yet checked, and the receipt checks still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/model_watch.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/client/sent_text.hpp"
#include "cli/app/client/step.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::app {

/// Where a checked receipt is kept: the home folder whose receipts.jsonl takes
/// it, and the job's settlement summary (JSON null when none is known) kept with it.
struct ReceiptKeeping {
  std::string home;
  nlohmann::json job;
};

/// Fetches and checks the receipt of a settled public-network job (by its
/// ledger entry) within the time limit, and keeps it as `keep` says (none: it
/// is checked only).
using ReceiptCheck = std::function<Task<Status>(std::optional<ReceiptKeeping> keep, std::uint64_t entry,
                                                std::chrono::milliseconds limit)>;

namespace groups {
struct RoutingState;
}

/// A private group, by its name, with its opened routing state (none: this
/// build can't send its steps).
struct GroupModelPlace {
  std::string name;
  std::shared_ptr<groups::RoutingState> grove;
};
/// The public network; `receipts` is its central server's receipt check and
/// `central` the client its steps are held and sent through (none: this build
/// can't send them).
struct PublicModelPlace {
  ReceiptCheck receipts;
  std::shared_ptr<central::ServerClient> central;
};
/// Where a client's model answers: a direct place, a private group or the public network.
using ModelPlace = std::variant<std::shared_ptr<const places::DirectPlace>, GroupModelPlace, PublicModelPlace>;

/// Whether `model` at `place` sees pictures: a direct place's record says; a
/// private group's computers are asked through its models table; the public
/// network is unknown. Any thread of the runtime.
Task<agent::PictureSight> place_model_vision(ModelPlace place, std::string model);

/// The time a background receipt check may take.
inline constexpr std::chrono::milliseconds kReceiptCheckLimit{30'000};
/// The time `settle` gives the receipt of the entry it is asked about.
inline constexpr std::chrono::milliseconds kSettleLimit{8'000};

/// Settled public-network steps whose receipt is not yet checked: ledger entry
/// to the step's settlement summary. Shared with the checks the client started.
/// Stops the program: a failure inside one of the client's locks ("jobs lock",
/// "scrubber lock", "checking lock") is a bug, told with the lock's name.
[[noreturn]] void client_lock_broken(std::string_view lock_name, std::string_view what);

/// `work` under `lock` (called `lock_name` in what it tells); a failure thrown
/// inside it stops the program through `client_lock_broken`.
template <class Work>
decltype(auto) under_client_lock(std::mutex& lock, std::string_view lock_name, Work&& work) {
  std::lock_guard guard(lock);
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    client_lock_broken(lock_name, e.what());
  } catch (...) {
    client_lock_broken(lock_name, "a failure of unknown kind");
  }
}

struct SettledJobs {
  std::mutex lock;  // "jobs lock"
  std::map<std::uint64_t, nlohmann::json> jobs;
};

class RozaduClient : public agent::ModelClient, public std::enable_shared_from_this<RozaduClient> {
 public:
  friend std::shared_ptr<RozaduClient> rozadu_client_new(Executor executor, ModelPlace place, std::string name,
                                                         bool scrub, std::optional<std::string> person_home,
                                                         std::optional<std::string> git_name);

  std::string_view name() const override { return name_; }
  Task<agent::StepResult> call(agent::StepRequest request, const agent::ModelHandle& handle) override;
  Task<std::string> settle(std::uint64_t entry) override;
  Task<agent::PictureSight> model_sees_pictures() override;

  /// The folder whose receipts.jsonl keeps checked receipts; none: nothing is
  /// recorded or checked. Set by the maker before the first step.
  void set_home(std::optional<std::string> home) { home_ = std::move(home); }
  /// How the step waits before its retries (tests shorten it).
  void set_step_sleep(StepSleep sleep) { sleep_ = std::move(sleep); }

  /// After a settled public-network step: keeps its summary under the entry and
  /// starts one background check of its receipt. Nothing without a home folder
  /// or a public-network place.
  void receipt_check_start(std::uint64_t entry, nlohmann::json summary);
  /// Takes every running check and waits for them all, no longer than `limit`.
  Task<void> pending_checks_wait(std::chrono::milliseconds limit);

  /// The entries whose receipts are still unchecked.
  std::vector<std::uint64_t> unchecked_entries() const;
  const ModelPlace& place() const { return place_; }
  bool scrubs() const { return scrub_; }

 private:
  struct Check;
  /// One background check: the receipt of `entry` fetched, checked and kept
  /// within 30 s; a proved entry leaves `jobs`, a failure leaves it there,
  /// unsaid. `mark` says when it has ended.
  static Task<void> receipt_check_task(std::shared_ptr<SettledJobs> jobs, ReceiptCheck check, ReceiptKeeping keep,
                                       std::uint64_t entry, std::shared_ptr<Check> mark);
  RozaduClient(Executor executor, ModelPlace place, std::string name, bool scrub, Scrubber scrubber);
  static Task<agent::StepResult> step_task(std::shared_ptr<RozaduClient> self, agent::StepRequest request,
                                          agent::ModelWatch stop, std::uint64_t seen);

  Executor executor_;
  const std::string name_;
  std::optional<std::string> home_;
  ModelPlace place_;
  std::shared_ptr<SettledJobs> jobs_ = std::make_shared<SettledJobs>();
  /// Each message as it is sent: scrubbed once, the first time a step sends it.
  /// Under the scrubber lock.
  std::vector<const nlohmann::json*> sent_messages(const agent::RequestMessages& messages);
  /// The messages' compact JSON array as it is sent, from each message's own,
  /// written once (scrubbed first when this client scrubs).
  std::shared_ptr<const std::string> sent_messages_text(const agent::RequestMessages& messages);

  mutable std::mutex scrubber_lock_;  // "scrubber lock"
  Scrubber scrubber_;
  // A message scrubbed once stays as it was scrubbed: its secrets keep their
  // placeholders, so scrubbing it again would give the same. Under the scrubber
  // lock; entries of messages no longer alive are dropped now and then.
  struct ScrubbedMessage {
    std::weak_ptr<const agent::SentMessage> source;
    std::optional<nlohmann::json> changed;  // none: scrubbing changed nothing
    std::string changed_compact;           // its compact JSON, when changed
  };
  const ScrubbedMessage& scrubbed(const agent::SentMessagePtr& piece);
  void scrubbed_prune(std::size_t in_use);
  std::unordered_map<const agent::SentMessage*, ScrubbedMessage> scrubbed_;
  // The last messages text sent, kept from step to step. Under the scrubber lock.
  SentMessagesText last_sent_;
  std::mutex checking_lock_;  // "checking lock"
  std::vector<std::shared_ptr<Check>> checking_;
  const bool scrub_;
  StepSleep sleep_ = step_sleep_real();
};

/// A client for `name` at `place`: no home folder yet (the maker sets it when
/// the session keeps receipts), no jobs, no checks, and a scrubber whose
/// personal words are `person_home` and `git_name`; `executor` runs the
/// background receipt checks.
std::shared_ptr<RozaduClient> rozadu_client_new(Executor executor, ModelPlace place, std::string name, bool scrub,
                                                std::optional<std::string> person_home,
                                                std::optional<std::string> git_name);

/// A client for a place and model, its scrubber made from the person's home
/// folder and git user name (git is asked on the caller's executor).
Task<std::shared_ptr<RozaduClient>> model_client_state_new(Executor executor, ModelPlace place, std::string name,
                                                      bool scrub);

/// The client with its home text set to `text`, in place of any earlier one.
std::shared_ptr<RozaduClient> model_client_with_home_text(std::shared_ptr<RozaduClient> client, std::string text);

}  // namespace tovrin::app
