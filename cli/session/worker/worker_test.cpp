// The session worker driven as its screen drives it: commands in, events out,
// with a model whose answers wait until the test lets them go.
#include "cli/session/worker/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.hpp"
#include "cli/agent/model_watch.hpp"
#include "cli/agent/sprout/yours.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/session/worker/memory_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/status_report.hpp"
#include "cli/session/worker/waiting.hpp"
#include "cli/session/worker/worker_state.hpp"
#include "cli/agent/project/folders.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace std::chrono_literals;

// A model whose n-th call answers once the gate is past n.
class GatedModel : public agent::ModelClient {
 public:
  std::string_view name() const override { return "stub"; }
  Task<agent::StepResult> call(agent::StepRequest request, const agent::ModelHandle& handle) override {
    std::size_t n;
    {
      std::lock_guard guard(lock_);
      n = requests_.size();
      requests_.push_back(std::move(request));
    }
    // The gate, or the person stopping the step, as a real model's stream ends.
    Task<void> opened = [](Watch<int> g, std::size_t at) -> Task<void> {
      (void)co_await g.wait_until([at](int open) { return open > int(at); });
    }(gate, n);
    const Result<std::size_t> first = co_await detail::first_of(std::move(opened), agent::model_changed_wait(handle));
    if (first && *first == 1) co_return std::unexpected(agent::StepFailure{agent::StepFailureKind::stopped, "stopped", {}, {}});
    agent::StepAnswer answer;
    answer.text = answers ? answers(n) : "answer " + std::to_string(n + 1);
    co_return answer;
  }
  Task<std::string> settle(std::uint64_t entry) override {
    // A ledger that never answers, as a network that has gone quiet.
    if (settle_hangs) (void)co_await gate.wait_until([](int open) { return open >= 1'000'000; });
    if (settle_together > 0) co_await settle_with_the_others(int(entry));
    co_return fmt::format("entry {} checked", entry);
  }
  bool settle_hangs = false;
  // A slow ledger: each of entries 1..settle_together answers once all of
  // them are being asked at once, the last entry first. Asked one after
  // another, the first waits until the worker's end stops it.
  int settle_together = 0;
  std::atomic<int> settling_most{0};  // the most asked at once
  std::vector<int> settle_answered() const {
    std::lock_guard guard(lock_);
    return answered_;
  }
  Task<agent::PictureSight> model_sees_pictures() override {
    if (silent_about_pictures) (void)co_await gate.wait_until([](int open) { return open >= 1000; });
    co_return sees_pictures ? agent::PictureSight::yes : agent::PictureSight::unknown;
  }
  bool silent_about_pictures = false;
  bool sees_pictures = false;
  // The n-th call's text (from 0), when set; "answer N" otherwise.
  std::function<std::string(std::size_t)> answers;

  std::vector<agent::StepRequest> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  std::string last_user_text(std::size_t call) const {
    const auto all = requests();
    std::string out;
    for (const auto& m : all.at(call).messages)
      if (m.value("role", "") == "user") out = std::string(agent::message_content(m));
    return out;
  }
  Watch<int> gate{0};

 private:
  Task<void> settle_with_the_others(int entry) {
    int now = 0;
    settling_.update([&](int& n) { now = ++n; });
    int most = settling_most.load();
    while (now > most && !settling_most.compare_exchange_weak(most, now)) {
    }
    asked_.update([](int& n) { ++n; });
    (void)co_await asked_.wait_until([this](int n) { return n >= settle_together; });
    (void)co_await answered_count_.wait_until([this, entry](int n) { return n >= settle_together - entry; });
    settling_.update([](int& n) { --n; });
    {
      std::lock_guard guard(lock_);
      answered_.push_back(entry);
    }
    answered_count_.update([](int& n) { ++n; });
  }

  mutable std::mutex lock_;
  std::vector<agent::StepRequest> requests_;
  std::vector<int> answered_;
  Watch<int> settling_{0}, asked_{0}, answered_count_{0};
};

struct Worker {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  tovrin::testing::TempDir dir;
  std::shared_ptr<GatedModel> model = std::make_shared<GatedModel>();
  SessionHandle handle;
  std::vector<WorkerEvent> seen;

  explicit Worker(std::shared_ptr<WorkerClock> clock = nullptr, bool silent_place = false, bool pictures = false,
                  const std::function<void(const std::filesystem::path&)>& folder_files = {},
                  bool memories = false, const std::function<void(WorkerStart&)>& tune = {}) {
    if (folder_files) folder_files(dir.path());
    model->silent_about_pictures = silent_place;
    model->sees_pictures = pictures;
    WorkerStart start;
    start.settings.task_options.send_pictures = pictures;
    start.pictures_limit = 300ms;
    start.settings.client = model;
    start.settings.task_options.budget_micro_credits = 1'000'000'000;
    start.settings.task_options.records_folder = dir.path() / "records";
    if (memories) start.settings.task_options.memory_folder = dir.path() / "memories";
    const std::filesystem::path folder = dir.path();
    start.open_task = [folder](agent::TaskOptions options, agent::EventSink sink) {
      return agent::turn_open_project(folder, "stub", std::move(options), std::move(sink));
    };
    start.clock = std::move(clock);
    if (tune) tune(start);
    auto started = runtime->block_on(session_worker_start(std::move(start)));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
    handle = std::move(*started);
  }
  ~Worker() {
    model->gate.set(1000);
    handle.commands.reset();
    (void)runtime->block_on([](OneShot closed) -> Task<Result<bool>> { co_return co_await closed.wait_for(20s); }(handle.worker_closed));
  }
  void send(CommandTag tag, std::string text = {}) { session_command_send(handle.commands, SessionCommand::with_text(tag, std::move(text))); }
  // Reads events until `done` holds of what was seen (at most 20 s).
  template <class Done>
  bool until(Done done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::optional<WorkerEvent> e;
      if (handle.events.receive_for(e, 50ms) == Received::Item) seen.push_back(std::move(*e));
    }
    return done();
  }
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : seen)
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& n : of<worker_events::Note>()) out.push_back(n.text);
    return out;
  }
};

TEST(SessionWorker, MessagesSentWhileATurnWorksRunAsOneNextMessage) {
  Worker w;
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  w.send(CommandTag::QueueMessage, "two");
  w.send(CommandTag::QueueMessage, "three");
  w.send(CommandTag::Undo);
  ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
  EXPECT_EQ(w.notes().front(), "that waits for this turn to end: esc stops it");
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; }));
  EXPECT_TRUE(w.model->last_user_text(1).starts_with("two\n\nthree")) << w.model->last_user_text(1);
  w.model->gate.set(2);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  const auto joined = w.of<worker_events::QueueJoined>();
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.back().count, 2u);  // both typed messages went to the agent
  EXPECT_EQ(w.of<worker_events::TurnClosed>().size(), 1u);
  EXPECT_EQ(w.of<worker_events::Settings>().size(), 2u);  // after each turn
}

// "send now": with nothing waiting it does nothing; with a message waiting and
// no command in front the step stops and the message goes at once.
TEST(SessionWorker, SendNowStopsTheStepAndTheWaitingMessagesGoNext) {
  Worker w;
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  w.send(CommandTag::SendQueuedNow);
  w.send(CommandTag::Background);
  ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
  EXPECT_EQ(w.notes(), std::vector<std::string>{"nothing runs in front to move to the background"});
  w.send(CommandTag::QueueMessage, "later");
  w.send(CommandTag::SendQueuedNow);
  // The gate stays shut: only the stop ends the first step.
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; }));
  EXPECT_EQ(w.notes().back(), "sending your messages now: the step stops, and what's written so far is paid for");
  EXPECT_NE(w.model->last_user_text(1).find("later"), std::string::npos) << w.model->last_user_text(1);
}

// The take-back with nothing queued gives none back, and the screen's count
// of taken messages, unchanged, is not sent again.
TEST(SessionWorker, TakingBackWithNothingQueuedSendsOnlyTheEmptyTakeBack) {
  Worker w;
  w.send(CommandTag::TakeBack);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::QueueTakenBack>().empty(); }));
  EXPECT_EQ(w.of<worker_events::QueueTakenBack>().front().text, std::nullopt);
  EXPECT_TRUE(w.of<worker_events::QueueJoined>().empty());
}

// /plugins reads the project's parts again and sends their view, then the
// place view with the same view byte.
TEST(SessionWorker, ThePluginsCommandSendsThePartsThenThePlace) {
  Worker w;
  w.send(CommandTag::Plugins);
  const auto place_after_parts = [&] {
    bool parts = false;
    for (const WorkerEvent& e : w.seen)
      if (std::holds_alternative<worker_events::PluginsLoaded>(e)) parts = true;
      else if (const auto* p = std::get_if<worker_events::PlaceFacts>(&e); p && parts && p->view == 0) return true;
    return false;
  };
  ASSERT_TRUE(w.until(place_after_parts));
  const auto places = w.of<worker_events::PlaceFacts>();
  EXPECT_EQ(places.back().model, "stub");
}

TEST(SessionWorker, WhileIdleStatusIsAnsweredAndStopsChangeNothing) {
  Worker w;
  w.send(CommandTag::Stop);
  w.send(CommandTag::StopAfterStep);
  w.send(CommandTag::Status);
  w.send(CommandTag::SetBudget);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::StatusCard>().empty() && !w.of<worker_events::Settings>().empty(); }));
  EXPECT_TRUE(w.notes().empty());
  const StatusViewItem card = w.of<worker_events::StatusCard>().front().status;
  EXPECT_EQ(card.model, "stub");
  EXPECT_EQ(card.mode, StatusMode::AskFirst);
  EXPECT_EQ(card.permissions, 0u);
  EXPECT_EQ(card.folder_trust, FolderTrust::NoOwnFiles);
  EXPECT_EQ(w.of<worker_events::Settings>().back().facts.budget, 0u);
  EXPECT_TRUE(w.model->requests().empty());
  // Go mode without a sandbox is ask, with the task's note.
  SessionCommand go = SessionCommand::of(CommandTag::SetMode);
  go.byte = 2;
  session_command_send(w.handle.commands, go);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::Settings>().size() == 2; }));
  EXPECT_EQ(w.of<worker_events::Settings>().back().facts.mode, 1);
}

// Every command that can't join a running turn is answered in its own words
// and dropped; /status shows at once what the turn started from, /report's
// check and /doctor go on as at idle.
TEST(SessionWorker, WhileATurnRunsEachCommandIsAnsweredAsItsRowSays) {
  static constexpr const char* kWaits = "that waits for this turn to end: esc stops it";
  static constexpr const char* kSwitching = "switching waits for this turn to end: esc stops it";
  static constexpr const char* kResume = "/resume waits for this turn to end: esc stops it";
  static constexpr const char* kPrompt =
      "the prompt view opens while tovrin code waits for your next message; Esc stops what it's doing now";
  const struct {
    CommandTag tag;
    std::uint8_t byte;
    const char* note;
  } rows[] = {
      {CommandTag::Undo, 0, kWaits},
      {CommandTag::Redo, 0, kWaits},
      {CommandTag::NewTask, 0, kWaits},
      {CommandTag::Permissions, 0, kWaits},
      {CommandTag::TrustAnswer, 1, kWaits},
      {CommandTag::Resume, 0, kResume},
      {CommandTag::RunOwnCommand, 0, "your own command waits for this turn to end"},
      {CommandTag::ShowOutput, 0, "Ctrl+O shows the output once this turn ends"},
      {CommandTag::Export, 0, "/export waits for this turn to end"},
      {CommandTag::Diff, 0, "that waits for this turn to end"},
      {CommandTag::Compact, 0, "that waits for this turn to end"},
      {CommandTag::Memory, 0, "the memories wait for this turn to end"},
      {CommandTag::Tree, 0, "/tree waits for this turn to end"},
      {CommandTag::Rewind, 0, "going back waits for this turn to end: esc stops it"},
      {CommandTag::Context, 0, "the numbered list of what the next step reads waits for this turn to end"},
      {CommandTag::Context, 2, "dropping a result waits for this turn to end"},
      {CommandTag::Commit, 0, "committing waits for this turn to end"},
      {CommandTag::Hooks, 0, kWaits},
      {CommandTag::McpServers, 0, kWaits},
      {CommandTag::Model, 0, kSwitching},
      {CommandTag::SwitchModel, 0, kSwitching},
      {CommandTag::Group, 0, kSwitching},
      {CommandTag::Public, 0, kSwitching},
      {CommandTag::ResumeNamed, 0, kResume},
      {CommandTag::AddServer, 0, kWaits},
      {CommandTag::ConnectKey, 0, kWaits},
      {CommandTag::Disconnect, 0, kWaits},
      {CommandTag::AllowServer, 0, kWaits},
      {CommandTag::AddDir, 0, "/add-dir waits for this turn to end: esc stops it"},
      {CommandTag::Mcp, 0, kWaits},
      {CommandTag::CopyOutputRequest, 0, "copying a command's output waits for this turn to end"},
      {CommandTag::RunSkill, 0, kWaits},
      {CommandTag::RunPluginCommand, 0, kWaits},
      {CommandTag::Plugins, 0, kWaits},
      {CommandTag::Helper, 0, kWaits},
      {CommandTag::FindCommand, 0, kWaits},
      {CommandTag::ListSkills, 0, kWaits},
      {CommandTag::PromptView, 1, kPrompt},
      {CommandTag::PromptChange, 1, kPrompt},
      {CommandTag::ReviewAct, 1, kWaits},
      {CommandTag::SetPlan, 0, kWaits},
      {CommandTag::Attempt, 0, kWaits},
      {CommandTag::SideJob, 0, kWaits},
      {CommandTag::SecondLook, 2, "/second-look waits for this turn to end: esc stops it"},
      {CommandTag::KeepBackground, 0, "keeping its changes waits for this turn to end: esc stops it"},
      {CommandTag::Attach, 0,
       "a picture goes with a message once tovrin code waits for you: it stays in what you're typing"},
      {CommandTag::Skills, 0, kWaits},
      {CommandTag::OfferHelpers, 1, "helpers change once this turn ends"},
  };
  Worker w;
  // The idle answers to compare with: /doctor's, and the status before the turn.
  w.send(CommandTag::Doctor);
  w.send(CommandTag::Status);
  ASSERT_TRUE(w.until([&] { return !w.notes().empty() && !w.of<worker_events::StatusCard>().empty(); }));
  const std::string doctor_words = w.notes().back();
  EXPECT_EQ(doctor_words, "tovrin code was started without tovrin doctor's checks: tovrin doctor runs them");
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  // A change kept for the next step leaves the turn's status as it started.
  SessionCommand thinking = SessionCommand::with_text(CommandTag::SetThinking, "high");
  session_command_send(w.handle.commands, thinking);
  const std::size_t before = w.notes().size();
  for (const auto& row : rows) {
    SessionCommand c = SessionCommand::of(row.tag);
    c.byte = row.byte;
    session_command_send(w.handle.commands, std::move(c));
  }
  w.send(CommandTag::Status);
  w.send(CommandTag::CheckEntries, "9");
  w.send(CommandTag::Doctor);
  const std::size_t rows_count = std::size(rows);
  ASSERT_TRUE(w.until([&] {
    return w.notes().size() == before + rows_count + 1 && w.of<worker_events::StatusCard>().size() == 2 &&
           !w.of<worker_events::ReportReady>().empty();
  }));
  const std::vector<std::string> notes = w.notes();
  for (std::size_t i = 0; i < rows_count; ++i)
    EXPECT_EQ(notes[before + i], rows[i].note) << "row of " << command_tag_name(rows[i].tag);
  EXPECT_EQ(notes.back(), doctor_words) << "/doctor answers as at idle";
  const std::vector<worker_events::StatusCard> cards = w.of<worker_events::StatusCard>();
  EXPECT_EQ(cards[1].status.thinking, cards[0].status.thinking) << "the status is the one the turn started from";
  EXPECT_EQ(cards[1].status.model, cards[0].status.model);
  EXPECT_EQ(cards[1].status.mode, cards[0].status.mode);
  EXPECT_EQ(w.of<worker_events::ReportReady>().front().ledger.at(0).entry, 9u);
  EXPECT_EQ(w.model->requests().size(), 1u) << "the turn is still in its first step";
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
}

// A rules file changed while a turn runs is read again once the turn ends, as
// the notice says; at idle at once.
TEST(SessionWorker, RulesChangedDuringATurnAreReadAgainAfterIt) {
  Worker w;
  w.send(CommandTag::RulesEdited);
  ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
  EXPECT_EQ(w.notes(), std::vector<std::string>{"tovrin code reads the project's rules files again from the next step"});
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  w.send(CommandTag::RulesEdited);
  ASSERT_TRUE(w.until([&] { return w.notes().size() == 2; }));
  EXPECT_EQ(w.notes().back(), "the rules files are read again after this turn");
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return w.notes().size() == 3; }));
  EXPECT_EQ(w.notes().back(), "tovrin code reads the project's rules files again from the next step");
}

// An agents screen's keep or draft sent while a turn runs is answered as a
// failure of that form, so the screen waiting for it goes on.
TEST(SessionWorker, AgentsCommandsDuringATurnAreAnsweredAsTheScreenWaits) {
  Worker w;
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  for (const AgentsForm form : {AgentsForm::Reload, AgentsForm::Keep, AgentsForm::Draft}) {
    SessionCommand c = SessionCommand::with_text(CommandTag::Agents, "{}");
    c.byte = static_cast<std::uint8_t>(form);
    session_command_send(w.handle.commands, std::move(c));
  }
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::AgentMade>().size() == 2; }));
  const std::vector<worker_events::AgentMade> made = w.of<worker_events::AgentMade>();
  EXPECT_EQ(made[0].kind, 0);
  EXPECT_EQ(made[1].kind, 1);
  for (const auto& m : made) {
    EXPECT_TRUE(m.failed);
    EXPECT_EQ(m.text, "that waits for this turn to end: esc stops it");
  }
  w.model->gate.set(1);
}

// A drafted agent goes out once the draft's job is over, then the status: a
// keep sent on seeing the draft is taken as a keep, never as a command the
// draft holds back.
TEST(SessionWorker, AKeepSentOnSeeingTheDraftIsAKeep) {
  Worker w;
  AgentSpec spec;
  spec.name = "test-writer";
  spec.description = "writes tests";
  SessionCommand draft = SessionCommand::with_text(CommandTag::Agents, agent_spec_text(spec, false));
  draft.byte = static_cast<std::uint8_t>(AgentsForm::Draft);
  session_command_send(w.handle.commands, std::move(draft));
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::AgentMade>().size() == 1; }));
  const worker_events::AgentMade drafted = w.of<worker_events::AgentMade>().front();
  EXPECT_EQ(drafted.kind, 1);
  ASSERT_FALSE(drafted.failed) << drafted.text;
  EXPECT_EQ(drafted.text, "answer 1");
  spec.instructions = drafted.text;
  SessionCommand keep = SessionCommand::with_text(CommandTag::Agents, agent_spec_text(spec, false));
  keep.byte = static_cast<std::uint8_t>(AgentsForm::Keep);
  session_command_send(w.handle.commands, std::move(keep));
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::AgentMade>().size() == 2; }));
  const worker_events::AgentMade kept = w.of<worker_events::AgentMade>().back();
  EXPECT_EQ(kept.kind, 0);
  EXPECT_FALSE(kept.failed) << kept.text;
  EXPECT_TRUE(w.notes().empty()) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  // The draft's status goes out after the drafted answer, before the keep's.
  const auto made = [](const WorkerEvent& e) { return std::holds_alternative<worker_events::AgentMade>(e); };
  const auto first = std::find_if(w.seen.begin(), w.seen.end(), made);
  const auto second = std::find_if(std::next(first), w.seen.end(), made);
  EXPECT_TRUE(std::any_of(first, second, [](const WorkerEvent& e) {
    return std::holds_alternative<worker_events::Settings>(e);
  }));
}

// What came of a skill's drafting goes out once the draft's job is over and
// its stop put away: a keep pressed on seeing the end is answered as a keep,
// never as a command the draft holds back. Pressed at once, many times over.
TEST(SessionWorker, AKeepPressedOnSeeingASkillDraftsEndIsAKeep) {
  Worker w;
  const auto skills = [](std::uint8_t form) {
    SessionCommand c = SessionCommand::of(CommandTag::Skills);
    c.byte = form;
    return c;
  };
  const auto ended = [&] {
    std::size_t n = 0;
    for (const auto& r : w.of<worker_events::SkillDraft>()) n += r.kind == worker_events::SkillDraft::Kind::Ended;
    return n;
  };
  const auto said = [&](std::string_view text) {
    const std::vector<std::string> notes = w.notes();
    return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), text));
  };
  for (std::size_t i = 1; i <= 20; ++i) {
    session_command_send(w.handle.commands, skills(kSkillsDraftForm));
    ASSERT_TRUE(w.until([&] { return ended() == i; }));
    session_command_send(w.handle.commands, skills(kSkillsKeepForm));
    ASSERT_TRUE(w.until([&] {
      return said("there's no draft waiting: /skills new drafts one") + said("that waits for the draft: esc stops it") == i;
    }));
  }
  EXPECT_EQ(said("that waits for the draft: esc stops it"), 0u);
  // Each end of drafting follows the words why there was no draft.
  std::size_t why = 0;
  for (const WorkerEvent& e : w.seen) {
    if (const auto* n = std::get_if<worker_events::Note>(&e); n && std::string_view(n->text).starts_with("there's nothing to draft from yet"))
      ++why;
    if (const auto* r = std::get_if<worker_events::SkillDraft>(&e); r && r->kind == worker_events::SkillDraft::Kind::Ended) {
      EXPECT_EQ(why, 1u);
      why = 0;
    }
  }
}

// What a job says at its end goes out once the job's race is over: a command
// sent on reading it is answered as at idle, never as one the job holds back.
// Each job here answers at once (memory is off, or the model proposes one new
// memory each time; the conversation is short; no helper's job is given, or
// the helper's one step answers; the person's command is `true`); sent at
// once, many times over.
TEST(SessionWorker, ACommandSentOnReadingAJobsAnswerIsNotHeldBack) {
  const auto command = [](CommandTag tag, std::optional<std::uint8_t> form, std::optional<std::uint64_t> number,
                          std::string text = {}) {
    SessionCommand c = SessionCommand::with_text(tag, std::move(text));
    if (form) c.byte = *form;
    c.number = number;
    return c;
  };
  const std::string ran = "(the command's end)", proposed = "(the memories proposed)", reported = "(the helper's report)";
  const struct {
    SessionCommand start;
    std::string answer;  // a note's words, or `ran`, `proposed` or `reported`
    const char* waits;
    bool memories = false;
  } jobs[] = {
      {command(CommandTag::Memory, static_cast<std::uint8_t>(MemoryForm::learn), 3), proposed, "that waits for /learn",
       true},
      {command(CommandTag::Memory, static_cast<std::uint8_t>(MemoryForm::learn), 3),
       "memory is off: tovrin code --memory turns it on", "that waits for /learn"},
      {command(CommandTag::Memory, static_cast<std::uint8_t>(MemoryForm::promote), 3),
       "memory is off: tovrin code --memory turns it on", "that waits until the memory is promoted"},
      {command(CommandTag::Compact, std::nullopt, std::nullopt),
       "there's nothing older to summarise yet: the conversation is short enough to keep whole",
       "that waits for the summary"},
      {command(CommandTag::Compact, std::nullopt, 7),
       "step 7 isn't in the conversation as it stands: it was summarised already, or it's in an earlier attempt",
       "that waits for the summary"},
      {command(CommandTag::Helper, std::nullopt, std::nullopt), std::string(agent::sprout::kHelperUsage),
       "that waits for the helper to report: esc stops it"},
      {command(CommandTag::Helper, std::nullopt, std::nullopt, "say what the project holds"), reported,
       "that waits for the helper to report: esc stops it"},
      {command(CommandTag::RunOwnCommand, std::nullopt, std::nullopt, "true"), ran,
       "that waits for your command to end: esc stops it"},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.waits);
    Worker w(nullptr, false, false, {}, j.memories);
    w.model->answers = [](std::size_t n) {
      return fmt::format(R"({{"kind":"fact","key":"fact{0}","text":"the project's fact number {0}"}})", n);
    };
    w.model->gate.set(1000);
    // The worker's notes and the task's, by their words; the ends of commands.
    const auto said = [&](std::string_view text) {
      std::size_t n = 0;
      for (const WorkerEvent& e : w.seen) {
        if (const auto* note = std::get_if<worker_events::Note>(&e)) n += note->text == text;
        const auto* t = std::get_if<worker_events::Turn>(&e);
        if (!t) continue;
        if (const auto* note = std::get_if<agent::events::Note>(&t->event)) n += note->message == text;
        if (text == ran) n += std::holds_alternative<agent::events::CommandRan>(t->event);
        if (text == proposed) n += std::holds_alternative<agent::events::Memory>(t->event);
        if (text == reported) n += std::holds_alternative<agent::events::HelperDone>(t->event);
      }
      return n;
    };
    for (std::size_t i = 1; i <= 20; ++i) {
      session_command_send(w.handle.commands, j.start);
      ASSERT_TRUE(w.until([&] { return said(j.answer) == i; })) << i << ": " << fmt::format("{}", fmt::join(w.notes(), "\n"));
      session_command_send(w.handle.commands,
                           command(CommandTag::Memory, static_cast<std::uint8_t>(MemoryForm::keep), 99));
      ASSERT_TRUE(w.until([&] { return said("there's no memory 99 to change") + said(j.waits) == i; }))
          << i << ": " << fmt::format("{}", fmt::join(w.notes(), "\n"));
    }
    EXPECT_EQ(said(j.waits), 0u);
  }
}

// A summary to a step of the tree says it was made once its job's race is
// over: a command sent on reading that is answered as at idle. A message's
// turn, then the summary up to its step, many times over.
TEST(SessionWorker, ACommandSentOnReadingThatASummaryWasMadeIsNotHeldBack) {
  Worker w;
  w.model->gate.set(1000);
  const auto said = [&](std::string_view text) {
    std::size_t n = 0;
    for (const WorkerEvent& e : w.seen) {
      if (const auto* note = std::get_if<worker_events::Note>(&e)) n += note->text == text;
      if (const auto* t = std::get_if<worker_events::Turn>(&e))
        if (const auto* note = std::get_if<agent::events::Note>(&t->event))
          n += note->message.starts_with(text);
    }
    return n;
  };
  static constexpr const char* kWaits = "that waits for the summary";
  for (std::size_t i = 1; i <= 20; ++i) {
    w.send(CommandTag::Message, fmt::format("message {}", i));
    ASSERT_TRUE(w.until([&] { return w.of<worker_events::TurnClosed>().size() == 2 * i - 1; }));
    // Each turn takes one step and each summary one: the turn's is 2i - 1.
    SessionCommand summary = SessionCommand::of(CommandTag::Compact);
    summary.number = 2 * i - 1;
    session_command_send(w.handle.commands, std::move(summary));
    ASSERT_TRUE(w.until([&] { return said(fmt::format("summarised the conversation up to step {};", 2 * i - 1)) == 1; }))
        << i << ": " << fmt::format("{}", fmt::join(w.notes(), "\n"));
    SessionCommand keep = SessionCommand::of(CommandTag::Memory);
    keep.byte = static_cast<std::uint8_t>(MemoryForm::keep);
    keep.number = 99;
    session_command_send(w.handle.commands, std::move(keep));
    ASSERT_TRUE(w.until([&] { return said("there's no memory 99 to change") + said(kWaits) == i; }))
        << i << ": " << fmt::format("{}", fmt::join(w.notes(), "\n"));
    ASSERT_TRUE(w.until([&] { return w.of<worker_events::TurnClosed>().size() == 2 * i; }));
  }
  EXPECT_EQ(said(kWaits), 0u);
}

// Each command the worker takes at idle gets its own answer, never a bare
// "that": the ones still to come name themselves.
TEST(SessionWorker, WhileIdleEachCommandHasItsOwnAnswer) {
  const struct {
    CommandTag tag;
    const char* note;
  } cases[] = {
      {CommandTag::Background, "nothing runs in front to move to the background"},
      {CommandTag::StopHelpers, "no helpers are at work"},
      {CommandTag::OfferHelpers, "helpers are off: you turned them off (/helpers on turns them on)"},
      {CommandTag::Attempt, "nothing to try again yet: send a message first"},
      {CommandTag::Rewind, "no earlier messages to go back to yet"},
      {CommandTag::AnswerWords, "your comment came after tovrin code had finished, so it wasn't sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    Worker w;
    w.send(CommandTag::SendQueuedNow);  // nothing waits: no answer at all
    w.send(c.tag);
    ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
    EXPECT_EQ(w.notes(), std::vector<std::string>{c.note});
    EXPECT_TRUE(w.model->requests().empty());
  }
  // /skills is answered with the skills listing, never with lines of notes.
  Worker w;
  w.send(CommandTag::Skills);
  ASSERT_TRUE(w.until([&] {
    const auto reports = w.of<worker_events::SkillDraft>();
    return std::any_of(reports.begin(), reports.end(),
                       [](const auto& e) { return e.kind == worker_events::SkillDraft::Kind::List; });
  }));
  EXPECT_TRUE(w.notes().empty()) << fmt::format("{}", fmt::join(w.notes(), "\n"));
}

// /helpers on and off, and a step's results dropped from the tree: the words,
// then the task's views (the place's last).
TEST(SessionWorker, TheWordsAreSaidThenTheTaskViewsFollow) {
  const struct {
    CommandTag tag;
    std::uint8_t byte;
    const char* note;
  } cases[] = {{CommandTag::OfferHelpers, 1, "helpers are on: you turned them on (/helpers off turns them off)"},
               {CommandTag::OfferHelpers, 0, "helpers are off: you turned them off (/helpers on turns them on)"},
               {CommandTag::Context, 2, "step 1's results were already out of what the model reads"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    Worker w;
    SessionCommand set = SessionCommand::of(c.tag);
    set.byte = c.byte;
    if (c.tag == CommandTag::Context) set.number = 1;
    session_command_send(w.handle.commands, std::move(set));
    const auto said = [&]() -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < w.seen.size(); ++i)
        if (const auto* n = std::get_if<worker_events::Note>(&w.seen[i]); n && n->text == c.note) return i;
      return std::nullopt;
    };
    const auto place_after = [&](std::size_t from) {
      for (std::size_t i = from; i < w.seen.size(); ++i)
        if (std::holds_alternative<worker_events::PlaceFacts>(w.seen[i])) return true;
      return false;
    };
    ASSERT_TRUE(w.until([&] { return said() && place_after(*said()); }));
    bool rules = false;
    for (std::size_t i = *said(); i < w.seen.size(); ++i)
      rules = rules || std::holds_alternative<worker_events::RulesFiles>(w.seen[i]);
    EXPECT_TRUE(rules) << "the rules view comes first of the views";
  }
}

// Once the screen can't take a card's answer, /promote refuses before it looks
// at the memory: with memory off and no such note it still says who's missing.
TEST(SessionWorker, PromotingWithNobodyToAnswerTheCardRefusesFirst) {
  Worker w;
  w.handle.card_channel_gone->store(true);
  SessionCommand promote = SessionCommand::of(CommandTag::Memory);
  promote.byte = static_cast<std::uint8_t>(MemoryForm::promote);
  promote.number = 9;
  session_command_send(w.handle.commands, std::move(promote));
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  EXPECT_EQ(w.notes(), std::vector<std::string>{"promoting needs someone to say yes: use tovrin code's screen"});
  EXPECT_TRUE(w.of<worker_events::Card>().empty());
  // The job ends with the end event alone: no status facts between its words and that end.
  bool refused = false, status_after = false;
  for (const WorkerEvent& e : w.seen) {
    if (const auto* n = std::get_if<worker_events::Note>(&e)) refused = refused || n->text.starts_with("promoting needs");
    if (refused && std::holds_alternative<worker_events::Settings>(e)) status_after = true;
    if (std::holds_alternative<worker_events::TurnClosed>(e)) break;
  }
  EXPECT_FALSE(status_after);
}

// /second-look only asked changes nothing and explains; on and off change the
// task's setting; each time the sheet's facts come back, and no model is asked.
TEST(SessionWorker, TheSecondLookIsAskedAboutAndSwitched) {
  Worker w;
  for (const std::uint8_t byte : {2, 1, 0}) {
    SessionCommand c = SessionCommand::of(CommandTag::SecondLook);
    c.byte = byte;
    const std::size_t before = w.of<worker_events::SecondLookEntry>().size();
    session_command_send(w.handle.commands, std::move(c));
    ASSERT_TRUE(w.until([&] { return w.of<worker_events::SecondLookEntry>().size() == before + 1; }));
    const worker_events::SecondLookEntry e = w.of<worker_events::SecondLookEntry>().back();
    EXPECT_EQ(e.explain, byte == 2);
    EXPECT_EQ(e.on, byte == 1);
    EXPECT_FALSE(e.measured);  // no turn yet: an upper bound
    EXPECT_GT(e.turn_tokens, 3000u * 3);
  }
  EXPECT_TRUE(w.model->requests().empty());
}

// A folder whose own files wait for a yes: the question is the first thing
// the screen hears of the folder, before the task's views.
TEST(SessionWorker, TheTrustQuestionComesBeforeTheTaskViews) {
  Worker w(nullptr, false, false, [](const std::filesystem::path& folder) {
    ASSERT_TRUE(files::write_file_atomic(folder / "AGENTS.md", "Run the tests before you say it's done.\n"));
  });
  ASSERT_TRUE(w.until([&] {
    return !w.of<worker_events::TrustAsk>().empty() && !w.of<worker_events::RulesFiles>().empty();
  }));
  std::size_t trust_at = w.seen.size(), views_at = w.seen.size();
  for (std::size_t i = 0; i < w.seen.size(); ++i) {
    if (std::holds_alternative<worker_events::TrustAsk>(w.seen[i]) && trust_at == w.seen.size()) trust_at = i;
    if (std::holds_alternative<worker_events::RulesFiles>(w.seen[i]) && views_at == w.seen.size()) views_at = i;
  }
  EXPECT_LT(trust_at, views_at);
}

TEST(SessionWorker, MissedTicksAreDeliveredOneAfterAnother) {
  auto clock = std::make_shared<FakeWorkerClock>();
  Worker w(clock);
  auto ticks = [&] { return w.handle.counters->idle_ticks.load(); };
  ASSERT_TRUE(w.until([&] { return ticks() == 1; }));  // the first is due at once
  clock->advance(5s);
  ASSERT_TRUE(w.until([&] { return ticks() == 11; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ticks(), 11u);
}

TEST(SessionWorker, APlaceSilentAboutPicturesHoldsTheOpeningOnlyUntilItsLimit) {
  Worker w(nullptr, true);
  w.send(CommandTag::Status);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::StatusCard>().empty(); }));
  ASSERT_FALSE(w.of<worker_events::Abilities>().empty());  // sent after the check gave up
}

// The picture warning ("the first in a task asks first") belongs to the task:
// a new task at the same place is warned again, since its first picture asks.
TEST(SessionWorker, ANewTaskAtTheSamePlaceIsWarnedAboutPicturesAgain) {
  Worker w(nullptr, false, true, {}, false,
           [](WorkerStart& start) {
             start.settings.task_options.send_pictures = false;
             start.settings.task_options.place = "grove home";
           });
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::Abilities>().empty(); }));
  const worker_events::Abilities first = w.of<worker_events::Abilities>().front();
  ASSERT_EQ(first.picture_support, 1u);
  EXPECT_TRUE(first.warn);
  // Warned once for the task: the end of its turn doesn't warn again.
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::Abilities>().size() == 2; }));
  EXPECT_FALSE(w.of<worker_events::Abilities>().back().warn);
  w.send(CommandTag::NewTask);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::Abilities>().size() == 3; }));
  EXPECT_TRUE(w.of<worker_events::Abilities>().back().warn) << "the new task's first picture asks first";
}

TEST(SessionWorker, TheScreenGoingStopsTheTurnAndTheWorkerEnds) {
  Worker w;
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  w.handle.commands.reset();
  w.model->gate.set(1);
  EXPECT_TRUE(w.runtime->block_on([](OneShot s) -> Task<Result<bool>> { co_return co_await s.wait_for(20s); }(w.handle.worker_stopped)).value());
  EXPECT_TRUE(w.runtime->block_on([](OneShot s) -> Task<Result<bool>> { co_return co_await s.wait_for(20s); }(w.handle.worker_closed)).value());
  ASSERT_TRUE(w.until([&] { return w.handle.events.closed_and_empty(); }));
  EXPECT_EQ(w.model->requests().size(), 1u);
}

// The pictures the typing area held go first, then the message: the model
// gets the message, then the pictures numbered as its labels.
TEST(SessionWorker, PicturesGoWithTheMessageAfterIt) {
  Worker w(nullptr, false, true);
  tools::Picture shot;
  shot.name = "shot.png";
  shot.bytes = "not really a picture";
  shot.media_type = "image/png";
  shot.width = 8;
  shot.height = 6;
  SessionCommand attach = SessionCommand::of(CommandTag::Attach);
  attach.pictures = {shot};
  SessionCommand batch = SessionCommand::of(CommandTag::Batch);
  batch.batch.push_back(std::move(attach));
  batch.batch.push_back(SessionCommand::with_text(CommandTag::Message, "what is in [picture 1]"));
  EXPECT_EQ(session_command_send(w.handle.commands, std::move(batch)), 2u);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  const std::vector<agent::StepRequest> first = w.model->requests();
  std::vector<std::string> user;
  for (const auto& m : first[0].messages)
    if (m.value("role", "") == "user") user.push_back(m.dump());
  ASSERT_GE(user.size(), 2u);
  EXPECT_NE(user[user.size() - 2].find("what is in [picture 1]"), std::string::npos) << user[user.size() - 2];
  const std::string& pictures = user.back();
  EXPECT_NE(pictures.find("(Picture 1: shot.png, 8\u00d76.)"), std::string::npos) << pictures;
  EXPECT_NE(pictures.find("data:image/png;base64,"), std::string::npos) << pictures;
  // The next message goes without them.
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  w.send(CommandTag::Message, "and now");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; }));
  std::size_t image_parts = 0;
  const std::vector<agent::StepRequest> both = w.model->requests();
  for (const auto& m : both[1].messages)
    if (m.dump().find("data:image/png;base64,") != std::string::npos) ++image_parts;
  EXPECT_EQ(image_parts, 1u) << "only the first message's picture, kept in the conversation";
}

// Pictures handed over twice before a message both go with it: each hand-over
// adds to what waits, in order.
TEST(SessionWorker, PicturesHandedOverTwiceBothGoWithTheMessage) {
  Worker w(nullptr, false, true);
  SessionCommand batch = SessionCommand::of(CommandTag::Batch);
  for (const char* name : {"one.png", "two.png"}) {
    tools::Picture shot;
    shot.name = name;
    shot.bytes = "not really a picture";
    shot.media_type = "image/png";
    shot.width = 8;
    shot.height = 6;
    SessionCommand attach = SessionCommand::of(CommandTag::Attach);
    attach.pictures = {shot};
    batch.batch.push_back(std::move(attach));
  }
  batch.batch.push_back(SessionCommand::with_text(CommandTag::Message, "compare [picture 1] and [picture 2]"));
  EXPECT_EQ(session_command_send(w.handle.commands, std::move(batch)), 3u);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; }));
  const std::string sent = w.model->requests()[0].messages.back().dump();
  EXPECT_NE(sent.find("(Picture 1: one.png, 8\u00d76.)"), std::string::npos) << sent;
  EXPECT_NE(sent.find("(Picture 2: two.png, 8\u00d76.)"), std::string::npos) << sent;
  w.model->gate.set(1);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
}

std::size_t worker_record_files(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().extension() == ".jsonl";
  return n;
}

bool worker_noted(const Worker& w, std::string_view text) {
  for (const std::string& n : w.notes())
    if (n.starts_with(text)) return true;
  return false;
}

// /new keeps the last task's record; /resume lists both and picks the old
// one up again by name, with its conversation, and says what it can't find.
TEST(SessionWorker, ANewTaskKeepsTheLastRecordAndResumePicksItUpAgain) {
  Worker w;
  w.model->gate.set(1000);  // every answer at once
  w.send(CommandTag::Message, "fix the uploader");
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  const std::filesystem::path records = w.dir.path() / "records";
  w.send(CommandTag::NewTask);
  ASSERT_TRUE(w.until([&] { return worker_noted(w, "a new task in this folder; the last one's record is kept"); }))
      << ::testing::PrintToString(w.notes());
  EXPECT_EQ(worker_record_files(records), 2u);
  // A new task has read nothing yet: the screen's context report shows no step of the last one.
  ASSERT_FALSE(w.of<worker_events::TaskOpened>().empty());
  EXPECT_EQ(w.of<worker_events::TaskOpened>().back().last_read, std::nullopt);

  w.send(CommandTag::Resume);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::ResumeChoices>().empty(); }));
  const worker_events::ResumeChoices list = w.of<worker_events::ResumeChoices>().back();
  // The new task has no message yet, so nothing to pick up of it.
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_FALSE(list.rows[0].current);
  EXPECT_EQ(list.rows[0].number, 1u);
  EXPECT_EQ(list.rows[0].steps, 1u);
  EXPECT_EQ(list.typed, std::nullopt);

  SessionCommand far = SessionCommand::of(CommandTag::Resume);
  far.number = 99;
  session_command_send(w.handle.commands, far);
  w.send(CommandTag::ResumeNamed, "zzz");
  ASSERT_TRUE(w.until([&] { return worker_noted(w, "no earlier task here"); }));
  EXPECT_TRUE(worker_noted(w, "there's no earlier task 99"));
  EXPECT_TRUE(worker_noted(w, "no earlier task here is named \u201czzz\u201d: /resume lists them"));

  w.send(CommandTag::ResumeNamed, "  UPLOADER ");
  ASSERT_TRUE(w.until([&] { return worker_noted(w, "picked up \u201c"); })) << ::testing::PrintToString(w.notes());
  bool said = false;
  for (const std::string& n : w.notes())
    said = said || (n.starts_with("picked up \u201c") && n.find(": 1 step so far, on stub") != std::string::npos);
  EXPECT_TRUE(said) << ::testing::PrintToString(w.notes());
  // The task picked up brings what its last step read, as that step's own event told it.
  std::optional<agent::events::Context> stepped;
  for (const worker_events::Turn& t : w.of<worker_events::Turn>())
    if (const auto* c = std::get_if<agent::events::Context>(&t.event)) stepped = *c;
  ASSERT_TRUE(stepped.has_value());
  const std::optional<agent::events::Context> brought = w.of<worker_events::TaskOpened>().back().last_read;
  ASSERT_TRUE(brought.has_value());
  EXPECT_EQ(brought->step, 1u);
  EXPECT_EQ(brought->total, stepped->total);
  ASSERT_EQ(brought->parts.size(), stepped->parts.size());
  for (std::size_t i = 0; i < stepped->parts.size(); ++i) {
    EXPECT_EQ(brought->parts[i].kind, stepped->parts[i].kind);
    EXPECT_EQ(brought->parts[i].tokens, stepped->parts[i].tokens);
  }
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::History>().empty(); }));
  const auto exchanges = w.of<worker_events::History>().back().exchanges;
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].first, "fix the uploader");
  EXPECT_EQ(exchanges[0].second, "answer 1");
  // The picked-up task goes on with its conversation.
  w.send(CommandTag::Message, "and the tests");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; }));
  std::string sent;
  const std::vector<agent::StepRequest> requests = w.model->requests();
  for (const auto& m : requests[1].messages) sent += m.dump();
  EXPECT_NE(sent.find("fix the uploader"), std::string::npos);
  EXPECT_NE(sent.find("answer 1"), std::string::npos);
  EXPECT_EQ(worker_record_files(records), 2u);  // picking up makes no new record
}

// The session's places for a task picked up where it last ran: "your server
// lab" serves the stub model; what was asked of it is counted.
class LabPlaces : public PlacesService {
 public:
  std::shared_ptr<agent::ModelClient> client;
  std::atomic<int> listed{0};
  std::vector<std::string> group_names() override { return {}; }
  Task<Result<std::vector<PlaceModel>>> place_models(std::string place) override {
    ++listed;
    if (place == "your server lab") co_return std::vector<PlaceModel>{PlaceModel::named("stub")};
    co_return fail("couldn't reach it");
  }
  Task<std::optional<std::string>> group_unlisted_note(std::string) override { co_return std::nullopt; }
  Task<Result<std::shared_ptr<agent::ModelClient>>> open_place(std::string, std::string) override { co_return client; }
  Task<std::optional<std::uint64_t>> account_answers() override { co_return std::nullopt; }
  Task<std::vector<DoctorFinding>> doctor_checks() override { co_return std::vector<DoctorFinding>{}; }
  Task<std::vector<PlaceOverview>> places_overview() override { co_return std::vector<PlaceOverview>{}; }
  std::optional<PlaceModel> running_model_entry(std::string, std::string model) override {
    PlaceModel m = PlaceModel::named(model);
    m.window = 32768;
    return m;
  }
  Task<AnswerWords> server_add(std::string) override { co_return AnswerWords{}; }
  Task<AnswerWords> server_allow(std::string) override { co_return AnswerWords{}; }
  Task<AnswerWords> provider_key_add(std::string, std::string) override { co_return AnswerWords{}; }
  Task<AnswerWords> provider_key_remove(std::string) override { co_return AnswerWords{}; }
  Task<std::uint64_t> group_computers_serving(std::string, std::string) override { co_return 0; }
};

// A task picked up on the place it last ran, away from the session's, moves
// the session there; the task itself is opened where it ran and switched no
// further, so its record gains no "switch" line.
TEST(SessionWorker, ATaskPickedUpWhereItRanAddsNoSwitchToItsRecord) {
  auto places = std::make_shared<LabPlaces>();
  Worker w(nullptr, false, false, {}, false, [&](WorkerStart& start) {
    start.settings.task_options.place = "your server lab";
    start.place.current = "this computer";
    start.place.switcher = places;
    places->client = start.settings.client;
  });
  w.model->gate.set(1000);
  w.send(CommandTag::Message, "fix the uploader");
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  w.send(CommandTag::NewTask);
  ASSERT_TRUE(w.until([&] { return worker_noted(w, "a new task in this folder"); })) << ::testing::PrintToString(w.notes());
  SessionCommand first = SessionCommand::of(CommandTag::Resume);
  first.number = 1;
  session_command_send(w.handle.commands, first);
  ASSERT_TRUE(w.until([&] { return worker_noted(w, "picked up \u201c"); })) << ::testing::PrintToString(w.notes());
  EXPECT_GT(places->listed.load(), 0);  // it was checked where it ran: a move
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::PlaceFacts>().empty(); }));
  EXPECT_EQ(w.of<worker_events::PlaceFacts>().back().place_label, "your server lab");
  std::size_t switches = 0, records = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(w.dir.path() / "records", ec), end; !ec && it != end; it.increment(ec)) {
    auto lines = agent::read_file_lines(it->path(), nullptr);
    ASSERT_TRUE(lines.has_value());
    ++records;
    for (const json::Json& line : *lines)
      if (const std::string* kind = json::string_at(line, "record"); kind && *kind == "switch") ++switches;
  }
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(switches, 0u);
}

// A helper of the person's own is a job that takes none of their messages:
// each is answered with the job's words and dropped; /helpers stop stops the
// helper at work and says so.
TEST(SessionWorker, AHelperJobDropsMessagesAndStopsWhenAsked) {
  Worker w;
  w.send(CommandTag::Helper, "look at a.txt and say what it holds");
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  w.send(CommandTag::Message, "and then this");
  w.send(CommandTag::QueueMessage, "and this too");
  ASSERT_TRUE(w.until([&] { return w.notes().size() >= 2; }));
  EXPECT_EQ(w.notes()[0], "that waits for the helper to report: esc stops it");
  EXPECT_EQ(w.notes()[1], "that waits for the helper to report: esc stops it");
  w.send(CommandTag::StopHelpers);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }))
      << fmt::format("{}", fmt::join(w.notes(), "\n"));
  const std::vector<std::string> notes = w.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "stopping the helper at work; its report says it was stopped"),
            notes.end())
      << fmt::format("{}", fmt::join(notes, "\n"));
  // Nothing typed meanwhile became a message.
  for (const auto& request : w.model->requests())
    for (const auto& m : request.messages) EXPECT_EQ(m.dump().find("and then this"), std::string::npos);
  EXPECT_TRUE(w.of<worker_events::QueueJoined>().empty());
}

// One turn to its end, then an aside asked: false when the turn never ends.
bool aside_after_a_turn(Worker& w) {
  w.model->gate.set(1);
  w.send(CommandTag::Message, "first");
  if (!w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); })) return false;
  SessionCommand aside = SessionCommand::with_text(CommandTag::SideJob, "what does a.txt hold?");
  aside.byte = 8;
  session_command_send(w.handle.commands, std::move(aside));
  return true;
}

// Words added to a card's answer while a job that asks on cards runs wait like
// a message and go next; what the job can't take is answered with its words.
TEST(SessionWorker, WordsAddedToACardsAnswerDuringAJobGoNext) {
  Worker w;
  ASSERT_TRUE(aside_after_a_turn(w));
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; }));
  w.send(CommandTag::AnswerWords, "(With their answer, the person added: and b.txt)");
  w.send(CommandTag::QueueMessage, "and c.txt");
  w.send(CommandTag::StopAfterStep);
  // The commit's own commands are not the aside's.
  w.send(CommandTag::Background);
  w.send(CommandTag::StopJob, "1");
  ASSERT_TRUE(w.until([&] { return w.notes().size() >= 3; }));
  EXPECT_EQ(w.notes(), std::vector<std::string>(3, "that waits for the aside: esc stops it"));
  w.model->gate.set(3);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 3; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  EXPECT_TRUE(w.model->last_user_text(2).starts_with("(With their answer, the person added: and b.txt)\n\nand c.txt"))
      << w.model->last_user_text(2);
  // Of the two, only the typed message was shown as queued: one is taken, not two.
  const auto joined = w.of<worker_events::QueueJoined>();
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.back().count, 1u);
}

// A job that ends with reports of its own sends no job-over event after its
// last report when nothing was typed meanwhile: the report ends the work.
TEST(SessionWorker, AnAsideEndsWithItsAnswerAlone) {
  Worker w;
  ASSERT_TRUE(aside_after_a_turn(w));
  w.model->gate.set(2);
  const auto reported = [&] {
    for (const auto& e : w.of<worker_events::SideJob>())
      if (e.kind == worker_events::SideJob::Kind::AsideAnswered || e.kind == worker_events::SideJob::Kind::JobEnded)
        return true;
    return false;
  };
  ASSERT_TRUE(w.until(reported)) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  // A command answered at idle: by its answer every event of the aside has come.
  w.send(CommandTag::Status);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::StatusCard>().empty(); }));
  EXPECT_EQ(w.of<worker_events::TurnClosed>().size(), 1u);
}

// A message typed while an aside runs goes next, and the screen shows it taken
// after the aside's answer and the status, not above the answer.
TEST(SessionWorker, AMessageTypedDuringAnAsideIsTakenAfterItsAnswerAndTheStatus) {
  Worker w;
  ASSERT_TRUE(aside_after_a_turn(w));
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; }));
  w.send(CommandTag::QueueMessage, "and then this");
  // Commands are taken in order: once this one is answered, the message waits.
  w.send(CommandTag::StopAfterStep);
  ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
  w.model->gate.set(3);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 3; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  EXPECT_TRUE(w.model->last_user_text(2).starts_with("and then this")) << w.model->last_user_text(2);
  std::optional<std::size_t> answered, status, joined;
  for (std::size_t i = 0; i < w.seen.size(); ++i) {
    if (const auto* e = std::get_if<worker_events::SideJob>(&w.seen[i]);
        e && e->kind == worker_events::SideJob::Kind::AsideAnswered)
      answered = i;
    if (answered && !status && std::holds_alternative<worker_events::Settings>(w.seen[i])) status = i;
    if (!joined && std::holds_alternative<worker_events::QueueJoined>(w.seen[i])) joined = i;
  }
  ASSERT_TRUE(answered && status && joined);
  EXPECT_LT(*status, *joined);
}

// A job that asks nothing on cards answers every command it doesn't take with
// its words, a card's answer and stop-after-step among them; send-now means
// nothing while it runs.
TEST(SessionWorker, AJobWithoutCardsAnswersWhatItDoesntTake) {
  Worker w(nullptr, false, false, {}, true);
  w.model->gate.set(1);
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  SessionCommand learn = SessionCommand::of(CommandTag::Memory);
  learn.byte = static_cast<std::uint8_t>(MemoryForm::learn);
  session_command_send(w.handle.commands, std::move(learn));
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  const std::size_t before = w.notes().size();
  w.send(CommandTag::SendQueuedNow);
  SessionCommand answer = SessionCommand::of(CommandTag::Answer);
  answer.answer.kind = CardAnswer::Kind::Yes;
  session_command_send(w.handle.commands, std::move(answer));
  w.send(CommandTag::StopAfterStep);
  ASSERT_TRUE(w.until([&] { return w.notes().size() >= before + 2; }));
  const std::vector<std::string> notes = w.notes();
  EXPECT_EQ(std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(before), notes.end()),
            (std::vector<std::string>{"that waits for /learn", "that waits for /learn"}));
  w.model->gate.set(2);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::TurnClosed>().size() == 2; }));
}

// A job that takes messages ends its work on the screen before the message
// typed meanwhile runs: the job-over event comes while that message's turn
// still waits for the model, not only once the turn is over.
TEST(SessionWorker, AJobEndsItsWorkBeforeTheMessageTypedMeanwhileRuns) {
  Worker w(nullptr, false, false, {}, true);
  w.model->gate.set(1);
  w.send(CommandTag::Message, "first");
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  SessionCommand learn = SessionCommand::of(CommandTag::Memory);
  learn.byte = static_cast<std::uint8_t>(MemoryForm::learn);
  session_command_send(w.handle.commands, std::move(learn));
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 2; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  w.send(CommandTag::Message, "and then this");
  w.model->gate.set(2);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 3; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  EXPECT_TRUE(w.model->last_user_text(2).starts_with("and then this")) << w.model->last_user_text(2);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::TurnClosed>().size() == 2; }));
  w.model->gate.set(3);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::TurnClosed>().size() == 3; }));
}

// Two attempts that can't begin (a folder with no checkpoints) say so as a
// failure and end the screen's work; nothing runs and no step is asked for.
TEST(SessionWorker, TwoAttemptsThatCantBeginSayWhyAndEndTheWork) {
  Worker w;
  SessionCommand run = SessionCommand::of(CommandTag::Attempt);
  run.byte = static_cast<std::uint8_t>(AttemptsCommand::TryTwoRun);
  session_command_send(w.handle.commands, std::move(run));
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  const auto notes = w.of<worker_events::Note>();
  ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(w.notes());
  EXPECT_TRUE(notes[0].text.starts_with("two attempts couldn't begin: ")) << notes[0].text;
  EXPECT_GT(notes[0].text.size(), std::string("two attempts couldn't begin: ").size());
  EXPECT_TRUE(notes[0].is_error);
  EXPECT_TRUE(w.model->requests().empty());
}

// A fork replaces the session's task: like /new and /resume, the new task's
// pictures are checked and the screen is told after the fork.
TEST(SessionWorker, AForkTellsThePicturesOfTheNewTask) {
  Worker w;
  w.model->gate.set(1000);
  w.send(CommandTag::Message, "fix the uploader");
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  SessionCommand fork = SessionCommand::of(CommandTag::Attempt);
  fork.byte = static_cast<std::uint8_t>(AttemptsCommand::Fork);
  session_command_send(w.handle.commands, std::move(fork));
  const auto pictures_after_fork = [&] {
    bool forked = false;
    for (const WorkerEvent& e : w.seen) {
      if (const auto* a = std::get_if<worker_events::Attempts>(&e); a && a->kind == worker_events::Attempts::Kind::Forked)
        forked = true;
      else if (forked && std::holds_alternative<worker_events::Abilities>(e))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(w.until(pictures_after_fork)) << ::testing::PrintToString(w.notes());
}

// A project of one committed file, for the tests whose attempts take worktrees.
void one_commit_project(const std::filesystem::path& folder) {
  tovrin::testing::git_init(folder);
  ASSERT_TRUE(files::write_private_file(folder / "a.txt", "zero\n"));
  tovrin::testing::git_commit_all(folder, "first");
}

// Two attempts that ran end with the status and the end of the work, and
// only then is a message typed meanwhile taken as the next message.
TEST(SessionWorker, TwoAttemptsEndTheirWorkBeforeTakingAMessageTypedMeanwhile) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  tovrin::testing::TempDir home;
  ::setenv("TOVRIN_WORKTREES", (home.path() / "worktrees").c_str(), 1);
  {
    Worker w(nullptr, false, false, one_commit_project, false,
             [&](WorkerStart& start) { start.settings.task_options.home_folder = home.path(); });
    w.model->gate.set(1);
    w.send(CommandTag::Message, "add a retry");
    ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
    SessionCommand run = SessionCommand::of(CommandTag::Attempt);
    run.byte = static_cast<std::uint8_t>(AttemptsCommand::TryTwoRun);
    session_command_send(w.handle.commands, std::move(run));
    ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 3; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
    w.send(CommandTag::QueueMessage, "and then this");
    w.model->gate.set(3);
    ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 4; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
    std::optional<std::size_t> closed, joined, status;
    for (std::size_t i = 0; i < w.seen.size(); ++i) {
      if (std::holds_alternative<worker_events::TurnClosed>(w.seen[i])) closed = i;
      if (std::holds_alternative<worker_events::QueueJoined>(w.seen[i]) && !joined) joined = i;
      if (std::holds_alternative<worker_events::Settings>(w.seen[i]) && !joined) status = i;
    }
    ASSERT_TRUE(closed && joined && status);
    EXPECT_LT(*status, *closed);
    EXPECT_LT(*closed, *joined);
    EXPECT_TRUE(w.model->last_user_text(3).starts_with("and then this")) << w.model->last_user_text(3);
  }
  ::unsetenv("TOVRIN_WORKTREES");
}

// An attempt whose end can't be recorded (its record file gone) leaves its
// slot empty and is said; the other attempt is still recorded and compared
// alone, and the person can keep it, while keeping the first is refused.
TEST(SessionWorker, TwoAttemptsRecordTheSecondWhenTheFirstCantBeRecorded) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  tovrin::testing::TempDir home;
  ::setenv("TOVRIN_WORKTREES", (home.path() / "worktrees").c_str(), 1);
  // The tasks' own folders (where the attempts' records go) are made here.
  const char* tmp_was = std::getenv("TMPDIR");
  const std::optional<std::string> tmp_before = tmp_was ? std::optional<std::string>(tmp_was) : std::nullopt;
  std::filesystem::create_directories(home.path() / "tmp");
  ::setenv("TMPDIR", (home.path() / "tmp").c_str(), 1);
  {
    Worker w(nullptr, false, false, one_commit_project, false,
             [&](WorkerStart& start) { start.settings.task_options.home_folder = home.path(); });
    w.model->gate.set(1);
    w.send(CommandTag::Message, "add a retry");
    ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
    SessionCommand run = SessionCommand::of(CommandTag::Attempt);
    run.byte = static_cast<std::uint8_t>(AttemptsCommand::TryTwoRun);
    session_command_send(w.handle.commands, std::move(run));
    ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 3; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
    // Both attempts wait for the model: attempt 1's record file goes away.
    std::size_t gone = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.path() / "tmp", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename().string().ends_with(".attempt1.jsonl") && std::filesystem::remove(it->path(), ec)) ++gone;
    EXPECT_EQ(gone, 1u);
    w.model->gate.set(3);
    ASSERT_TRUE(w.until([&] { return w.of<worker_events::TurnClosed>().size() == 2; }))
        << fmt::format("{}", fmt::join(w.notes(), "\n"));
    const auto of_kind = [&](worker_events::Attempts::Kind kind) {
      std::vector<worker_events::Attempts> out;
      for (const worker_events::Attempts& a : w.of<worker_events::Attempts>())
        if (a.kind == kind) out.push_back(a);
      return out;
    };
    const std::vector<std::string> notes = w.notes();
    EXPECT_TRUE(std::ranges::any_of(notes, [](const std::string& n) {
      return n.starts_with("attempt 1 couldn't be recorded, so it can't be kept: ");
    })) << fmt::format("{}", fmt::join(notes, "\n"));
    EXPECT_FALSE(std::ranges::any_of(notes, [](const std::string& n) { return n.starts_with("the attempts couldn't be compared"); }));
    const std::vector<worker_events::Attempts> compared = of_kind(worker_events::Attempts::Kind::AttemptsCompared);
    ASSERT_EQ(compared.size(), 1u) << fmt::format("{}", fmt::join(notes, "\n"));
    ASSERT_EQ(compared[0].shown.size(), 1u);
    EXPECT_EQ(compared[0].shown[0].attempt, 2u);
    EXPECT_TRUE(of_kind(worker_events::Attempts::Kind::AttemptsSettled).empty());
    // The first can't be kept; the second can, and the first is set aside.
    for (std::uint64_t n : {1u, 2u}) {
      SessionCommand keep = SessionCommand::of(CommandTag::Attempt);
      keep.byte = static_cast<std::uint8_t>(AttemptsCommand::TryKeep);
      keep.number = n;
      session_command_send(w.handle.commands, std::move(keep));
      if (n == 1) {
        ASSERT_TRUE(w.until([&] {
          return std::ranges::any_of(w.notes(), [](const std::string& t) { return t == "attempt 1 didn't run, so it can't be kept"; });
        })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
      }
    }
    ASSERT_TRUE(w.until([&] { return !of_kind(worker_events::Attempts::Kind::AttemptsSettled).empty(); }))
        << fmt::format("{}", fmt::join(w.notes(), "\n"));
    const std::vector<worker_events::Attempts> settled = of_kind(worker_events::Attempts::Kind::AttemptsSettled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].number, 2u);
  }
  ::unsetenv("TOVRIN_WORKTREES");
  if (tmp_before) ::setenv("TMPDIR", tmp_before->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(SessionWorker, UndoAndRedoWithNothingToDoAnswerWithEmptyLists) {
  Worker w;
  SessionCommand undo = SessionCommand::of(CommandTag::Undo);
  undo.byte = 1;
  session_command_send(w.handle.commands, undo);
  w.send(CommandTag::Redo);
  ASSERT_TRUE(w.until([&] { return w.of<worker_events::UndoResult>().size() == 2; }));
  const auto results = w.of<worker_events::UndoResult>();
  EXPECT_FALSE(results[0].redo);
  EXPECT_TRUE(results[1].redo);
  for (const auto& r : results) EXPECT_TRUE(r.done.empty() && r.conflicts.empty());
  EXPECT_TRUE(w.notes().empty()) << ::testing::PrintToString(w.notes());
}

// While a job runs, the person's messages wait in the session's queue (the
// turn's inbox) with their form's mark, the take-back gives the newest marked
// one back, and nothing else is the job's to take.
TEST(WaitingMessages, AJobsMessagesWaitInTheSessionsQueue) {
  WaitingMessages q;
  auto inbox = std::make_shared<agent::TurnInbox>();
  (void)message_queue_attach(q, inbox);
  auto [events, screen] = queue_new<WorkerEvent>();
  const struct {
    CommandTag tag;
    const char* text;
    bool taken;
  } cases[] = {
      {CommandTag::Message, "plain", true},
      {CommandTag::QueueMessage, "counted", true},
      {CommandTag::AnswerWords, "with an answer", true},
      {CommandTag::Undo, "", false},
      {CommandTag::Stop, "", false},
      {CommandTag::SendQueuedNow, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionCommand command = SessionCommand::with_text(c.tag, c.text);
    EXPECT_EQ(job_command_allowed(q, events, command), c.taken);
  }
  EXPECT_EQ(inbox->steer.joined_messages, (std::vector<std::string>{"plain", "counted", "with an answer"}));
  EXPECT_EQ(q.marks, (std::vector<std::uint8_t>{0, 1, 0}));
  std::optional<WorkerEvent> got;
  EXPECT_EQ(screen.try_receive(got), Received::Nothing);  // queueing tells the screen nothing
  SessionCommand back = SessionCommand::of(CommandTag::TakeBack);
  EXPECT_TRUE(job_command_allowed(q, events, back));
  EXPECT_EQ(inbox->steer.joined_messages, (std::vector<std::string>{"plain", "with an answer"}));
  // Nothing was taken by a turn meanwhile: only the taken-back event comes.
  ASSERT_EQ(screen.try_receive(got), Received::Item);
  const auto* taken_back = std::get_if<worker_events::QueueTakenBack>(&*got);
  ASSERT_NE(taken_back, nullptr);
  EXPECT_EQ(taken_back->text, std::optional<std::string>("counted"));
  EXPECT_EQ(screen.try_receive(got), Received::Nothing);
}

TEST(WaitingMessages, TakingBackFindsTheNewestMarkedMessageNotYetTaken) {
  WaitingMessages q;
  auto inbox = std::make_shared<agent::TurnInbox>();
  (void)message_queue_attach(q, inbox);
  q.marks = {1, 0, 1};
  inbox->steer.joined_messages = {"middle", "newest"};  // the oldest was taken already
  auto [count, text] = message_queue_take_back(q);
  EXPECT_EQ(text, "newest");
  EXPECT_EQ(count, std::optional<std::uint64_t>(1));  // the turn took the oldest, marked: the count moved
  EXPECT_EQ(inbox->steer.joined_messages, std::vector<std::string>{"middle"});
  const auto again = message_queue_take_back(q);
  EXPECT_EQ(again.second, std::nullopt);  // the oldest mark lies below the taken ones
  EXPECT_EQ(again.first, std::nullopt);   // nothing changed for the screen's count
  // Held messages (before the turn's first step) wait beside the inbox.
  WaitingMessages h;
  (void)message_queue_attach(h, inbox);
  inbox->steer.joined_messages.clear();
  message_queue_hold(h);
  message_queue_push(h, "a", 1);
  EXPECT_TRUE(inbox->steer.joined_messages.empty());
  EXPECT_TRUE(message_queue_waiting(h));
  message_queue_release(h);
  EXPECT_EQ(inbox->steer.joined_messages, std::vector<std::string>{"a"});
  inbox->steer.joined_messages.clear();  // the turn took it
  EXPECT_EQ(message_queue_settle(h), 1u);
  EXPECT_EQ(message_queue_count_one(h), 2u);
}

// A turn that ends while some messages sit in the inbox and later ones are
// still held hands all of them on, the inbox's first.
TEST(WaitingMessages, WhatIsLeftKeepsBothTheInboxAndTheHeldMessages) {
  WaitingMessages q;
  auto inbox = std::make_shared<agent::TurnInbox>();
  (void)message_queue_attach(q, inbox);
  message_queue_push(q, "early", 1);
  message_queue_hold(q);
  message_queue_push(q, "late", 0);
  auto [left, joined] = message_queue_take_left(q);
  EXPECT_EQ(left, (std::vector<std::string>{"early", "late"}));
  EXPECT_FALSE(message_queue_waiting(q));
}

TEST(AskOnCard, AnOldAnswerNeverAnswersANewCardAndAStopEndsTheWait) {
  auto runtime = Runtime::create().value();
  auto [events_in, events_out] = queue_new<WorkerEvent>();
  auto [answers_in, answers_out] = queue_new<CardAnswer>();
  auto asking = std::make_shared<AskingState>();
  asking->events = events_in;
  asking->answers = std::move(answers_out);
  CardAnswer old;
  old.kind = CardAnswer::Kind::Yes;
  answers_in.send(old);
  CardAnswer got;
  std::thread asker([&] {
    got = runtime->block_on([](std::shared_ptr<AskingState> a) -> Task<Result<CardAnswer>> {
            CallCard card = agent::runner::card::Command{"ls", "", std::nullopt, std::nullopt};
            CardAnswer answer = co_await ask_on_card(a, std::move(card));  // named: g++ 12 and co_await temporaries
            co_return answer;
          }(asking)).value();
  });
  std::optional<WorkerEvent> card;
  ASSERT_EQ(events_out.receive_for(card, 10s), Received::Item);
  EXPECT_TRUE(std::holds_alternative<worker_events::Card>(*card));
  CardAnswer no;
  no.kind = CardAnswer::Kind::No;
  no.words = "not now";
  answers_in.send(no);
  asker.join();
  EXPECT_EQ(got.kind, CardAnswer::Kind::No);
  EXPECT_EQ(got.words, "not now");

  StopSignal stop;
  asking->current_stop = stop;
  std::thread stopped([&] {
    got = runtime->block_on([](std::shared_ptr<AskingState> a) -> Task<Result<CardAnswer>> {
            CallCard card = agent::runner::card::Command{"ls", "", std::nullopt, std::nullopt};
            CardAnswer answer = co_await ask_on_card(a, std::move(card));  // named: g++ 12 and co_await temporaries
            co_return answer;
          }(asking)).value();
  });
  ASSERT_EQ(events_out.receive_for(card, 10s), Received::Item);
  stop.request();
  stopped.join();
  EXPECT_EQ(got.kind, CardAnswer::Kind::Stop);
}
// A helper's question through the task's person link becomes the session's
// card: a reading card, or a command card without "always"; two helpers
// asking at once get one card at a time, the second once the first is answered.
TEST(AskOnCard, HelpersQuestionsAreCardsShownOneAtATime) {
  namespace card = agent::runner::card;
  using agent::CardQuestion;
  const CardQuestion reading{CardQuestion::Kind::Reading, ".env", "it usually holds secrets",
                             "helper 1 needs it for its job", std::nullopt, "cat .env"};
  const CardQuestion command{CardQuestion::Kind::Command, "ls -la", "", "helper 2 needs it for its job",
                             "Your permission asks every time: ask ls *.", std::nullopt};
  const CallCard as_reading = card_of_question(agent::HostQuestion{reading});
  ASSERT_TRUE(std::holds_alternative<card::Reach>(as_reading));
  const auto& reach = std::get<card::Reach>(as_reading);
  EXPECT_EQ(reach.what, ".env");
  EXPECT_EQ(reach.risk, "it usually holds secrets");
  EXPECT_EQ(reach.command, std::optional<std::string>("cat .env"));
  EXPECT_EQ(reach.why, "helper 1 needs it for its job");
  const CallCard as_command = card_of_question(agent::HostQuestion{command});
  ASSERT_TRUE(std::holds_alternative<card::Command>(as_command));
  const auto& run = std::get<card::Command>(as_command);
  EXPECT_EQ(run.command, "ls -la");
  EXPECT_EQ(run.why, "helper 2 needs it for its job");
  EXPECT_FALSE(run.always);
  EXPECT_EQ(run.every_time, std::optional<std::string>("Your permission asks every time: ask ls *."));

  auto runtime = Runtime::create().value();
  auto [events_in, events_out] = queue_new<WorkerEvent>();
  auto [answers_in, answers_out] = queue_new<CardAnswer>();
  auto asking = std::make_shared<AskingState>();
  asking->events = events_in;
  asking->answers = std::move(answers_out);
  const agent::AskCallback link = host_asker_of(asking);
  std::vector<agent::HostAnswer> got(2);
  std::thread helpers([&] {
    (void)runtime->block_on([&]() -> Task<Result<bool>> {
      auto one = [](agent::AskCallback ask, CardQuestion q, agent::HostAnswer* out) -> Task<void> {
        agent::HostAnswer answer = co_await (*ask)(agent::HostQuestion{std::move(q)});  // named: g++ 12
        *out = std::move(answer);
      };
      std::vector<Task<void>> both;
      both.push_back(one(link, reading, &got[0]));
      both.push_back(one(link, command, &got[1]));
      co_await join_all(std::move(both));
      co_return true;
    }());
  });
  std::optional<WorkerEvent> first, second;
  ASSERT_EQ(events_out.receive_for(first, 10s), Received::Item);
  ASSERT_TRUE(std::holds_alternative<worker_events::Card>(*first));
  // The other helper's card waits while this one does.
  EXPECT_EQ(events_out.receive_for(second, 300ms), Received::Nothing);
  CardAnswer yes;
  yes.kind = CardAnswer::Kind::Yes;
  answers_in.send(yes);
  ASSERT_EQ(events_out.receive_for(second, 10s), Received::Item);
  ASSERT_TRUE(std::holds_alternative<worker_events::Card>(*second));
  const bool reading_first = std::holds_alternative<card::Reach>(std::get<worker_events::Card>(*first).card);
  EXPECT_NE(reading_first, std::holds_alternative<card::Reach>(std::get<worker_events::Card>(*second).card));
  CardAnswer no;
  no.kind = CardAnswer::Kind::No;
  no.words = "not that";
  answers_in.send(no);
  helpers.join();
  const agent::HostAnswer& first_answer = got[reading_first ? 0 : 1];
  const agent::HostAnswer& second_answer = got[reading_first ? 1 : 0];
  EXPECT_EQ(first_answer.kind, agent::HostAnswer::Kind::Yes);
  EXPECT_EQ(second_answer.kind, agent::HostAnswer::Kind::No);
  EXPECT_EQ(second_answer.words, "not that");
}
// /report's entries are checked beside the worker, each answer kept at its
// entry's place; an unknown command is looked for among the skills and
// plugins read again and answered with the lookup's words, with no step; the
// tree in words names the project.
TEST(SessionWorker, ReportLookupAndTreeAreAnsweredWithoutAStep) {
  Worker w;
  w.send(CommandTag::CheckEntries, "7 3 12");
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::ReportReady>().empty(); }));
  const std::vector<LedgerRecordRow> ledger = w.of<worker_events::ReportReady>().front().ledger;
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[0].entry, 7u);
  EXPECT_EQ(ledger[1].entry, 3u);
  EXPECT_EQ(ledger[2].entry, 12u);
  const std::size_t places_before = w.of<worker_events::PlaceFacts>().size();
  w.send(CommandTag::FindCommand, "/nosuch with words");
  ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
  EXPECT_EQ(w.notes().back(), "there's no /nosuch: type / to see the commands; /skills and /plugins list yours");
  EXPECT_FALSE(w.of<worker_events::PluginsLoaded>().empty());
  const std::vector<worker_events::PlaceFacts> places = w.of<worker_events::PlaceFacts>();
  ASSERT_EQ(places.size(), places_before + 1) << "the lookup sends the place view";
  EXPECT_EQ(places.back().view, 2);
  EXPECT_TRUE(w.of<worker_events::ExtensionCommand>().empty());
  w.send(CommandTag::Tree);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TreeShown>().empty(); }));
  const TreeViewItem tree = w.of<worker_events::TreeShown>().front().tree;
  EXPECT_EQ(tree.heading, w.dir.path().filename().string());
  ASSERT_FALSE(tree.entries.empty());
  EXPECT_EQ(tree.entries.front().name, "rules");
  EXPECT_TRUE(w.model->requests().empty());
}

// /report asks the ledger about all its entries at once: forty are being asked
// together before any is answered, and the records keep the list's order
// although the last entry is answered first.
TEST(SessionWorker, AReportsEntriesAreAskedTogetherAndKeptInTheListsOrder) {
  Worker w;
  w.model->settle_together = 40;
  std::string numbers;
  for (int i = 1; i <= 40; ++i) numbers += std::to_string(i) + " ";
  w.send(CommandTag::CheckEntries, numbers);
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::ReportReady>().empty(); }))
      << "at most " << w.model->settling_most.load() << " asked at once";
  EXPECT_EQ(w.model->settling_most.load(), 40);
  const std::vector<int> answered = w.model->settle_answered();
  ASSERT_EQ(answered.size(), 40u);
  EXPECT_EQ(answered.front(), 40);
  EXPECT_EQ(answered.back(), 1);
  const std::vector<LedgerRecordRow> ledger = w.of<worker_events::ReportReady>().front().ledger;
  ASSERT_EQ(ledger.size(), 40u);
  for (std::size_t i = 0; i < ledger.size(); ++i) {
    EXPECT_EQ(ledger[i].entry, i + 1);
    EXPECT_EQ(ledger[i].state, LedgerState::Checked) << ledger[i].entry;
  }
}

// /report's check runs beside the worker, and the worker's end ends it: the
// screen's queue closes although the ledger never answered.
TEST(SessionWorker, ALedgerCheckStillWaitingEndsWithTheSession) {
  Worker w;
  w.model->settle_hangs = true;
  w.send(CommandTag::CheckEntries, "4 5");
  w.send(CommandTag::Tree);
  // The worker went on at once: the tree came while the check waits.
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TreeShown>().empty(); }));
  w.handle.commands.reset();
  EXPECT_TRUE(w.runtime->block_on([](OneShot s) -> Task<Result<bool>> { co_return co_await s.wait_for(20s); }(w.handle.worker_closed)).value());
  ASSERT_TRUE(w.until([&] { return w.handle.events.closed_and_empty(); }));
  EXPECT_TRUE(w.of<worker_events::ReportReady>().empty());
}

// /copy of an output the task no longer keeps says so, and copies nothing.
TEST(SessionWorker, CopyingAnOutputNotKeptSaysSo) {
  Worker w;
  SessionCommand own = SessionCommand::with_text(CommandTag::CopyOutputRequest, "ls \x1b[31m");
  session_command_send(w.handle.commands, own);
  SessionCommand model = SessionCommand::with_text(CommandTag::CopyOutputRequest, "make");
  model.byte = 1;
  model.number = 4;
  session_command_send(w.handle.commands, model);
  ASSERT_TRUE(w.until([&] { return w.notes().size() >= 2; }));
  EXPECT_EQ(w.notes()[0], "the output of ls [31m isn't kept any more: Ctrl+O shows the last command's");
  EXPECT_EQ(w.notes()[1], "the output of make isn't kept any more: Ctrl+O shows the last command's");
  EXPECT_TRUE(w.of<worker_events::CopyOutput>().empty());
}

TEST(StatusReport, SettleWordsAndSavedRules) {
  EXPECT_EQ(ledger_record_of(9, "entry 9 checked; its receipt is kept in receipts.jsonl").state, LedgerState::Checked);
  const LedgerRecordRow failed = ledger_record_of(9, "entry 9: the witnesses' signatures don't match");
  EXPECT_EQ(failed.state, LedgerState::Failed);
  EXPECT_EQ(failed.reason, "the witnesses' signatures don't match");
  EXPECT_EQ(string_set_of_lists({"run make", "edit src/**"}, {"run make"}, {"fetch example.org", "edit src/**"}),
            (std::vector<std::string>{"run make", "edit src/**", "fetch example.org"}));
  tovrin::testing::TempDir dir;
  const std::filesystem::path store = dir.path() / "permissions", folder = dir.path() / "proj";
  std::filesystem::create_directories(store);
  std::filesystem::create_directories(folder);
  auto none = saved_permission_texts(store, folder);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto none_read = saved_permissions_read(store, folder);
  ASSERT_TRUE(none_read.has_value()) << none_read.error().text();
  EXPECT_TRUE(none_read->empty());
  const std::string key = agent::folder_key_hex16(folder).value();
  tovrin::testing::write_file(
      store / (key + ".json"),
      R"({"folder":"x","deny":["edit src/gen/**","run make"],"allow":["run make","read *"],"ask":["run make","run rm",7]})");
  // The texts: a rule saved in two of the lists (here in all three) is in the set once.
  EXPECT_EQ(saved_permission_texts(store, folder).value(),
            (std::vector<std::string>{"run make", "read *", "run rm", "edit src/gen/**"}));
  // The settings sheet's reading: allow, ask, then deny, each list whole in
  // the file's order, a rule saved under two decisions under both.
  EXPECT_EQ(saved_permissions_read(store, folder).value(),
            (std::vector<watch::SavedPermission>{{"allow", "run make"},
                                                 {"allow", "read *"},
                                                 {"ask", "run make"},
                                                 {"ask", "run rm"},
                                                 {"deny", "edit src/gen/**"},
                                                 {"deny", "run make"}}));
  const std::string file = (store / (key + ".json")).string();
  for (const char* text : {"{not json", "[\"allow\"]"}) {
    tovrin::testing::write_file(store / (key + ".json"), text);
    auto bad_read = saved_permissions_read(store, folder);
    ASSERT_FALSE(bad_read.has_value()) << text;
    EXPECT_TRUE(bad_read.error().text().starts_with(file + " isn't readable")) << bad_read.error().text();
    auto bad = saved_permission_texts(store, folder);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_TRUE(bad.error().text().starts_with(file + " isn't readable")) << bad.error().text();
  }
}

// The screen shows the person's command running as soon as it is typed, so a
// Ctrl+B may reach the worker before the command is in front: it moves it all
// the same, once it starts.
TEST(SessionWorker, AMoveAskedBeforeTheOwnCommandIsInFrontTakesItToTheBackground) {
  Worker w;
  w.send(CommandTag::RunOwnCommand, "sleep 30");
  w.send(CommandTag::Background);
  const auto moved = [&] {
    for (const worker_events::Turn& t : w.of<worker_events::Turn>())
      if (const auto* n = std::get_if<agent::events::Note>(&t.event);
          n && n->message.starts_with("you moved sleep 30 to the background as bg1"))
        return true;
    return false;
  };
  ASSERT_TRUE(w.until(moved)) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  EXPECT_TRUE(w.notes().empty()) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  // Once the job in front is over, the background command is stopped by its id.
  ASSERT_TRUE(w.until([&] { return !w.of<worker_events::TurnClosed>().empty(); }));
  w.send(CommandTag::StopJob, "bg1");
  ASSERT_TRUE(w.until([&] { return !w.notes().empty(); }));
  EXPECT_EQ(w.notes().back(), "stopping bg1");
}

// "send now" may also reach the worker before the person's command is in
// front: the command is not stopped, it moves to the background once it
// starts, and the waiting message goes on as the next one.
TEST(SessionWorker, SendNowBeforeTheOwnCommandIsInFrontMovesItAndTheMessageGoesNext) {
  Worker w;
  w.send(CommandTag::RunOwnCommand, "sleep 30");
  w.send(CommandTag::QueueMessage, "and then this");
  w.send(CommandTag::SendQueuedNow);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  EXPECT_NE(w.model->last_user_text(0).find("and then this"), std::string::npos) << w.model->last_user_text(0);
  bool moved = false;
  for (const worker_events::Turn& t : w.of<worker_events::Turn>())
    if (const auto* n = std::get_if<agent::events::Note>(&t.event);
        n && n->message.starts_with("you moved sleep 30 to the background as bg1"))
      moved = true;
  EXPECT_TRUE(moved);
  for (const std::string& note : w.notes())
    EXPECT_NE(note, "sending your messages now: the step stops, and what's written so far is paid for");
  w.send(CommandTag::StopJob, "bg1");
  ASSERT_TRUE(w.until([&] {
    const std::vector<std::string> notes = w.notes();
    return std::find(notes.begin(), notes.end(), "stopping bg1") != notes.end();
  }));
}

// Words sent with a card's answer while the person's own command runs wait
// with the typed messages, and go with the next message once it ends.
TEST(SessionWorker, CardWordsSentWhileTheOwnCommandRunsGoWithTheNextMessage) {
  Worker w;
  w.send(CommandTag::RunOwnCommand, "sleep 30");
  w.send(CommandTag::AnswerWords, "mind the tests");
  w.send(CommandTag::Stop);
  ASSERT_TRUE(w.until([&] { return w.model->requests().size() == 1; })) << fmt::format("{}", fmt::join(w.notes(), "\n"));
  EXPECT_NE(w.model->last_user_text(0).find("mind the tests"), std::string::npos) << w.model->last_user_text(0);
  for (const std::string& note : w.notes()) EXPECT_NE(note, "that waits for your command to end: esc stops it");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
