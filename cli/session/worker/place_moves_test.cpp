// Moving a session's task between places: finding a row by number or name,
// gathering the rows of every place, the public network's card, and the
// worker's /model, /group and /public against a scripted places object.
#include "cli/session/worker/place_moves.hpp"
#include "cli/session/worker/agents_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "cli/agent/start/open.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace std::chrono_literals;

std::string moves_test_short(std::string_view name) {
  // The screen's short form drops an organisation before a "/".
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

PlaceModel served(std::string name) {
  PlaceModel m = PlaceModel::named(std::move(name));
  m.server_facts = ServerFacts{};
  return m;
}

std::vector<PickerRow> two_servers() {
  return {{"your server lab", served("stub-model")},
          {"your server lab", served("coder-small")},
          {"your server lab2", served("coder-large")}};
}

TEST(PickerRowLookup, ChoosesByNumberNameOrPartAndRefusesInWords) {
  const std::vector<std::pair<std::string, std::string>> none;
  struct Case {
    std::string text;
    std::string chosen;   // the model chosen, or empty
    std::string refusal;  // the words, when nothing is chosen
  };
  const Case cases[] = {
      {"3", "coder-large", ""},
      {" +2 ", "coder-small", ""},
      {"CODER-LARGE", "coder-large", ""},
      {"large", "coder-large", ""},
      {"coder", "", "“coder” fits 2 models, coder-small, coder-large: say more of its name, or its number"},
      {"99", "", "there's no model 99 here: /model lists them"},
      {"0", "", "there's no model 0 here: /model lists them"},
      {"-1", "", "no model listed fits “-1”: /model lists them"},
      {"gpt", "", "no model listed fits “gpt”: /model lists them"},
  };
  for (const Case& c : cases) {
    auto found = picker_row_lookup(c.text, two_servers(), none, "your server lab", moves_test_short);
    if (!c.chosen.empty()) {
      ASSERT_TRUE(std::holds_alternative<PickerRow>(found)) << c.text << ": " << std::get<std::string>(found);
      EXPECT_EQ(std::get<PickerRow>(found).model.name, c.chosen) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(found)) << c.text;
      EXPECT_EQ(std::get<std::string>(found), c.refusal) << c.text;
    }
  }
}

TEST(PickerRowLookup, ANumberMeansTheRowLastListedEvenWhenRowsMoved) {
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"your server lab", "stub-model"}, {"your server lab", "coder-small"}, {"your server lab2", "coder-large"}};
  // lab2 stopped answering: its row is gone from the rows gathered now.
  std::vector<PickerRow> now = two_servers();
  now.pop_back();
  auto gone = picker_row_lookup("3", now, listed, "your server lab", moves_test_short);
  ASSERT_TRUE(std::holds_alternative<std::string>(gone));
  EXPECT_EQ(std::get<std::string>(gone), "coder-large isn't served on your server · lab2 any more: /model lists what is");
  // A number past the list that a name holds is read as the name.
  std::vector<PickerRow> named = now;
  named.push_back({"your server lab", served("model-70b")});
  auto by_name = picker_row_lookup("70", named, listed, "your server lab", moves_test_short);
  ASSERT_TRUE(std::holds_alternative<PickerRow>(by_name));
  EXPECT_EQ(std::get<PickerRow>(by_name).model.name, "model-70b");
  // With every row at the place in use, the refusal names that place.
  auto here = picker_row_lookup("gpt", now, listed, "your server lab", moves_test_short);
  EXPECT_EQ(std::get<std::string>(here), "no model on your server · lab fits “gpt”: /model lists them");
  // The short form finds a name the full one spells otherwise.
  const std::vector<PickerRow> provider = {{"provider openrouter", PlaceModel::named("qwen/qwen3-coder")},
                                           {"provider openrouter", PlaceModel::named("qwen/qwen3-max")}};
  auto shown = picker_row_lookup("coder", provider, {}, "your server lab", moves_test_short);
  ASSERT_TRUE(std::holds_alternative<PickerRow>(shown));
  auto both = picker_row_lookup("qwen3", provider, {}, "your server lab", moves_test_short);
  EXPECT_EQ(std::get<std::string>(both), "“qwen3” fits 2 models, qwen3-coder, qwen3-max: say more of its name, or its number");
}

// A places object whose answers the test sets.
class ScriptedSwitcher : public PlacesService {
 public:
  std::vector<PlaceOverview> listings;
  std::map<std::string, std::vector<PlaceModel>> models;
  std::vector<std::string> groups;
  std::vector<std::string> warnings;
  std::shared_ptr<agent::ModelClient> client;
  Watch<int> open_gate{1};  // 0 holds every open until set
  std::vector<std::pair<std::string, std::string>> opened;

  std::vector<std::string> group_names() override { return groups; }
  Task<Result<std::vector<PlaceModel>>> place_models(std::string place) override {
    auto it = models.find(place);
    if (it == models.end()) co_return fail("it isn't answering");
    co_return it->second;
  }
  Task<std::optional<std::string>> group_unlisted_note(std::string) override { co_return std::nullopt; }
  Task<Result<std::shared_ptr<agent::ModelClient>>> open_place(std::string place, std::string model) override {
    while (open_gate.get() <= 0) {
      auto waited = co_await open_gate.wait_until([](int v) { return v > 0; });
      if (!waited) co_return std::unexpected(std::move(waited).error());
    }
    opened.emplace_back(place, model);
    co_return client;
  }
  Task<std::optional<std::uint64_t>> account_answers() override { co_return 7'000'000; }
  Task<std::vector<DoctorFinding>> doctor_checks() override {
    doctor_asked.update([](int& n) { ++n; });
    // A check that waits until the test lets it go, as a provider that is slow to answer.
    (void)co_await doctor_gate.wait_until([](int v) { return v > 0; });
    co_return doctor_findings;
  }
  std::vector<DoctorFinding> doctor_findings;
  Watch<int> doctor_gate{1};  // 0 holds the doctor's checks until set
  Watch<int> doctor_asked{0};
  Task<std::vector<PlaceOverview>> places_overview() override { co_return listings; }
  std::optional<PlaceModel> running_model_entry(std::string, std::string) override { return std::nullopt; }
  Task<AnswerWords> server_add(std::string) override { co_return AnswerWords{}; }
  Task<AnswerWords> server_allow(std::string) override { co_return AnswerWords{}; }
  Task<AnswerWords> provider_key_add(std::string, std::string) override { co_return AnswerWords{}; }
  Task<AnswerWords> provider_key_remove(std::string) override { co_return AnswerWords{}; }
  Task<std::uint64_t> group_computers_serving(std::string group, std::string model) override {
    serving_asked.emplace_back(std::move(group), std::move(model));
    co_return serving;
  }
  std::uint64_t serving = 1;
  std::vector<std::pair<std::string, std::string>> serving_asked;
  std::vector<std::string> take_warnings() override { return std::exchange(warnings, {}); }
};

TEST(PickerRowsGather, ThePlaceInUseComesFirstAndItsOwnListingIsDropped) {
  auto runtime = Runtime::create().value();
  ScriptedSwitcher sw;
  sw.listings = {
      {"your server lab", "lab", {served("stale")}, std::string("a failure of the place in use")},
      {"your server lab2", "your server · lab2", {}, std::string("couldn't list your server lab2's models: no")},
      {"provider openai", "OpenAI", {PlaceModel::named("gpt-5"), PlaceModel::named("gpt-5-mini")}, std::nullopt},
      {"provider groq", "Groq", {PlaceModel::named("kimi")}, std::nullopt},
  };
  std::vector<PlaceModel> here = {served("stub-model")};
  auto gathering = [](std::vector<PlaceModel> models, ScriptedSwitcher* places) -> Task<Result<PickerRows>> {
    co_return co_await picker_rows_gather("your server lab", std::move(models), *places);
  };
  Result<PickerRows> gathered = runtime->block_on(gathering(std::move(here), &sw));
  ASSERT_TRUE(gathered.has_value());
  const PickerRows& got = *gathered;
  ASSERT_EQ(got.rows.size(), 4u);
  EXPECT_EQ(got.rows[0].model.name, "stub-model");
  EXPECT_EQ(got.headings[0], std::nullopt);
  EXPECT_EQ(got.rows[1].place, "provider openai");
  EXPECT_EQ(got.rows[2].model.name, "gpt-5-mini");
  EXPECT_EQ(got.headings[2], "OpenAI");
  EXPECT_EQ(got.rows[3].place, "provider groq");
  EXPECT_EQ(got.closed, std::vector<std::string>{"couldn't list your server lab2's models: no"});
}

TEST(PickerRowFacts, FactsComeInTheirOrderAndTheWindowShowsApartOnlyWhereNoLineSaysIt) {
  PlaceModel file = PlaceModel::named("org/qwen-7b.gguf");
  file.source_words = "Hugging Face";
  file.size = 4'683'087'000;
  file.dollar_prices = std::pair<std::uint64_t, std::uint64_t>{3000, 75};
  file.window = 32768;
  PlaceModel short_named = PlaceModel::named("org/qwen3-coder");
  PlaceModel set_by_you = served("coder");
  set_by_you.window = 131'072;
  set_by_you.server_facts->window_source = "set by you";
  set_by_you.server_facts->reach = "a computer of yours on this network";
  PlaceModel servers_own = served("org/coder");
  servers_own.window = 8192;
  servers_own.server_facts->window_source = "the server's";
  servers_own.server_facts->reach = "tovrin can't see where it runs or who reads it";
  struct Case {
    PlaceModel model;
    std::string title;
    std::vector<std::string> facts;
    bool apart;
  } cases[] = {
      {file, "org/qwen-7b.gguf", {"from Hugging Face", "4.7 GB", "$3 / $0.075 a million tokens"}, true},
      {short_named, "qwen3-coder", {}, false},
      {set_by_you, "coder", {"131k context, set by you", "a computer of yours on this network"}, false},
      {servers_own, "org/coder", {}, true},
  };
  for (const Case& c : cases) {
    const ModelRowView view = picker_row_facts(c.model, true, std::string("heading"), moves_test_short);
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.facts, c.facts) << c.title;
    EXPECT_EQ(view.window_apart, c.apart) << c.title;
    EXPECT_EQ(view.heading, "heading");
    EXPECT_TRUE(view.in_use);
  }
}

TEST(PublicMoveCard, CostsUseTheDefaultPricesAndHoldAtTheLargestValue) {
  tovrin::testing::TempDir dir;
  auto task = agent::turn_open_project(dir.path(), "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(task.has_value()) << task.error().text();
  task->options.budget_micro_credits = 5'000'000;
  task->spent_micro_credits = 6'000'000;
  PlaceModel model = PlaceModel::named("big-model");
  model.window = 8192;  // an answer cap of at most 2,048
  agent::TaskCarry carry;
  carry.request_size = 1000;
  carry.files_read = {"a.rs", "src/b.rs"};
  carry.commands = true;
  PublicMoveCard card = public_move_card(*task, "on your server · lab", model, std::nullopt, carry, moves_test_short);
  EXPECT_EQ(card.tokens, 1000u);
  EXPECT_EQ(card.files_read, carry.files_read);
  EXPECT_TRUE(card.printed);
  EXPECT_EQ(card.most_cost, 1000u * 8u + 2048u * 30u);
  EXPECT_EQ(card.budget_left, 0u);  // spent more than its budget: never below 0
  model.credit_prices = std::pair<std::uint64_t, std::uint64_t>{std::numeric_limits<std::uint64_t>::max() / 2, 30};
  card = public_move_card(*task, "on your server · lab", model, 7, carry, moves_test_short);
  EXPECT_EQ(card.most_cost, std::numeric_limits<std::uint64_t>::max());
  model.credit_prices = std::pair<std::uint64_t, std::uint64_t>{std::numeric_limits<std::uint64_t>::max() - 10, 1};
  carry.request_size = 1;
  card = public_move_card(*task, "on your server · lab", model, 7, carry, moves_test_short);
  EXPECT_EQ(card.most_cost, std::numeric_limits<std::uint64_t>::max());  // the sum holds too
}

// A message typed while a turn ran joins the conversation without a rewind
// mark of its own; the card counts it among the person's messages that go.
TEST(PublicMoveCard, CountsThePersonsMessagesTheRequestCarries) {
  tovrin::testing::TempDir dir;
  auto task = agent::turn_open_project(dir.path(), "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(task.has_value()) << task.error().text();
  task->marks.push_back(agent::MessageMark{"fix the parser", std::nullopt, 0, 0});
  agent::turn_push_person_message(*task, json::Json{{"role", "user"}, {"content", "fix the parser"}});
  agent::turn_push_person_message(*task, json::Json{{"role", "user"}, {"content", "and its tests"}});
  const PublicMoveCard card = public_move_card(*task, "on your server · lab", PlaceModel::named("big-model"), 7,
                                               agent::task_carry(*task), moves_test_short);
  EXPECT_EQ(card.messages, 2u);
}

TEST(TaskSwitchModel, RecordsTheSwitchSoTheTaskGoesOnThereWhenTakenUpAgain) {
  tovrin::testing::TempDir dir;
  agent::TaskOptions options;
  options.place = "your server lab";
  auto task = agent::turn_open_project(dir.path(), "stub-model", options, [](agent::Event) {});
  ASSERT_TRUE(task.has_value()) << task.error().text();
  task->record_file.emplace(agent::record_file_create(dir.path(), "t1").value());
  agent::turn_record(*task, "task", json::Json{{"model", "stub-model"}, {"place", "your server lab"}});
  task->steps = 4;
  PlaceModel model = served("coder-large");
  model.window = 32768;
  task_switch_model(*task, model, "your server lab2");
  task_switch_model(*task, PlaceModel::named("qwen/qwen3-coder"), "provider openrouter");
  const std::vector<json::Json> records = agent::read_file_lines(task->record_file->path()).value();
  std::vector<json::Json> switches;
  for (const json::Json& r : records)
    if (r.value("record", "") == "switch") switches.push_back(r);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0]["step"], 4);
  EXPECT_EQ(switches[0]["from"], (json::Json{{"model", "stub-model"}, {"place", "your server lab"}}));
  EXPECT_EQ(switches[0]["served"], 32768);
  EXPECT_TRUE(switches[1]["served"].is_null());
  EXPECT_EQ(switches[1]["from"]["model"], "coder-large");
  const auto in_force = agent::record_model_place(records);
  ASSERT_TRUE(in_force.has_value());
  EXPECT_EQ(in_force->model, "qwen/qwen3-coder");
  EXPECT_EQ(in_force->place, "provider openrouter");
}

// A model that answers every step at once.
class QuietModel : public agent::ModelClient {
 public:
  explicit QuietModel(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Task<agent::StepResult> call(agent::StepRequest, const agent::ModelHandle&) override {
    agent::StepAnswer answer;
    answer.text = "ok";
    co_return answer;
  }
  Task<std::string> settle(std::uint64_t) override { co_return std::string(); }
  Task<agent::PictureSight> model_sees_pictures() override { co_return agent::PictureSight::unknown; }

 private:
  std::string name_;
};

struct MovesWorker {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  tovrin::testing::TempDir dir;
  std::shared_ptr<ScriptedSwitcher> places = std::make_shared<ScriptedSwitcher>();
  SessionHandle handle;
  std::vector<WorkerEvent> seen;

  // `adjust` changes the start first (its place, its task's options).
  explicit MovesWorker(const std::function<void(WorkerStart&)>& adjust = {}) {
    places->client = std::make_shared<QuietModel>("coder-large");
    places->models["your server lab"] = {served("stub-model"), served("coder-small")};
    places->models["your server lab2"] = {served("coder-large")};
    places->listings = {{"your server lab2", "your server · lab2", {served("coder-large")}, std::nullopt}};
    WorkerStart start;
    start.pictures_limit = 300ms;
    start.settings.client = std::make_shared<QuietModel>("stub-model");
    start.settings.task_options.place = "your server lab";
    start.place.current = "your server lab";
    start.place.switcher = places;
    start.short_model_name = moves_test_short;
    const std::filesystem::path folder = dir.path();
    start.open_task = [folder](agent::TaskOptions options, agent::EventSink sink) {
      return agent::turn_open_project(folder, "stub-model", std::move(options), std::move(sink));
    };
    if (adjust) adjust(start);
    auto started = runtime->block_on(session_worker_start(std::move(start)));
    EXPECT_TRUE(started.has_value());
    handle = std::move(*started);
  }
  ~MovesWorker() {
    places->open_gate.set(1);
    handle.commands.reset();
    (void)runtime->block_on(
        [](OneShot closed) -> Task<Result<bool>> { co_return co_await closed.wait_for(20s); }(handle.worker_closed));
  }
  void send(CommandTag tag, std::string text = {}, std::uint8_t byte = 0) {
    SessionCommand c = SessionCommand::with_text(tag, std::move(text));
    c.byte = byte;
    session_command_send(handle.commands, std::move(c));
  }
  template <class Done>
  bool until(Done done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::optional<WorkerEvent> e;
      if (handle.events.receive_for(e, 50ms) == Received::Item) seen.push_back(std::move(*e));
    }
    return done();
  }
  std::vector<worker_events::Note> notes() const {
    std::vector<worker_events::Note> out;
    for (const auto& e : seen)
      if (const auto* n = std::get_if<worker_events::Note>(&e)) out.push_back(*n);
    return out;
  }
  std::string all_notes() const {
    std::string out;
    for (const auto& n : notes()) out += n.text + "\n";
    return out;
  }
  bool said(std::string_view text) const {
    for (const auto& n : notes())
      if (n.text.find(text) != std::string::npos) return true;
    return false;
  }
  template <class E>
  std::optional<E> last() const {
    std::optional<E> out;
    for (const auto& e : seen)
      if (const auto* x = std::get_if<E>(&e)) out = *x;
    return out;
  }
  std::optional<worker_events::PlaceFacts> last_place() const {
    std::optional<worker_events::PlaceFacts> out;
    for (const auto& e : seen)
      if (const auto* p = std::get_if<worker_events::PlaceFacts>(&e)) out = *p;
    return out;
  }
};

TEST(PlaceCommands, TheListNumbersEveryPlacesRowsAndANumberMovesTheTask) {
  MovesWorker w;
  w.send(CommandTag::Model);
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::ModelChoices>().has_value(); }));
  const auto list = *w.last<worker_events::ModelChoices>();
  EXPECT_EQ(list.place, "your server · lab");
  ASSERT_EQ(list.rows.size(), 3u);
  EXPECT_EQ(list.rows[0].title, "stub-model");
  EXPECT_TRUE(list.rows[0].in_use);
  EXPECT_EQ(list.rows[0].heading, std::nullopt);
  EXPECT_EQ(list.rows[2].title, "coder-large");
  EXPECT_EQ(list.rows[2].heading, "your server · lab2");  // the heading of the other place
  EXPECT_EQ(list.rows[2].place, "your server · lab2");
  EXPECT_FALSE(list.rows[2].in_use);
  w.send(CommandTag::Model, "3");
  ASSERT_TRUE(w.until([&] { return w.last_place() && w.last_place()->place_label == "your server lab2"; }));
  EXPECT_EQ(w.last_place()->model, "coder-large");
  const auto moved = w.last<worker_events::Switched>();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->model, "coder-large");
  EXPECT_EQ(moved->place, "your server · lab2");
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(moved->price, "no credits");
  EXPECT_EQ(moved->left_behind, std::nullopt);
  EXPECT_FALSE(moved->tools_changed);  // both change files with edit and write
  EXPECT_EQ(moved->tools, (std::vector<std::string>{"edit", "write"}));
  // The server's facts follow the move at once.
  const auto at = std::find_if(w.seen.begin(), w.seen.end(),
                               [](const WorkerEvent& e) { return std::holds_alternative<worker_events::Switched>(e); });
  ASSERT_NE(at, w.seen.end());
  ASSERT_NE(std::next(at), w.seen.end());
  EXPECT_TRUE(std::holds_alternative<worker_events::PlaceFacts>(*std::next(at)));
  EXPECT_EQ(w.places->opened, (std::vector<std::pair<std::string, std::string>>{{"your server lab2", "coder-large"}}));
  w.send(CommandTag::Model, "coder-large");
  ASSERT_TRUE(w.until([&] { return w.said("the task is on coder-large already"); }));
}

TEST(PlaceCommands, GroupsPublicAndRefusalsAnswerInWords) {
  MovesWorker w;
  w.send(CommandTag::Group);
  ASSERT_TRUE(w.until([&] { return w.said("you're in no private group yet: tovrin group create NAME makes one"); }));
  w.places->groups = {"family", "work"};
  w.send(CommandTag::Group);
  ASSERT_TRUE(w.until([&] { return w.said("your private groups: family, work; /group NAME moves the task to one, free"); }));
  w.send(CommandTag::Group, "family");  // the group lists nothing: it can't be reached
  ASSERT_TRUE(w.until([&] { return w.said("couldn't reach private group family: it isn't answering; the task stays on your server · lab"); }));
  // A group that serves the task's model: the task moves there, keeping it, free.
  w.places->models["grove work"] = {served("coder-small"), served("stub-model")};
  w.send(CommandTag::Group, "work");
  ASSERT_TRUE(w.until([&] { return w.last_place() && w.last_place()->place_label == "grove work"; }));
  const auto moved = w.last<worker_events::Switched>();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->place, "private group work");
  EXPECT_EQ(moved->model, "stub-model");
  EXPECT_EQ(moved->left_behind, std::nullopt);
  EXPECT_EQ(moved->price, std::nullopt);
  EXPECT_FALSE(moved->is_public);
  w.places->models["Dozovo"] = {PlaceModel::named("stub-model")};
  w.send(CommandTag::Public);  // the card only
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::PublicOffer>().has_value(); }));
  const auto card = *w.last<worker_events::PublicOffer>();
  EXPECT_EQ(card.from, "private group work");
  EXPECT_EQ(card.model, "stub-model");
  EXPECT_EQ(card.balance, 7'000'000u);
  EXPECT_EQ(w.places->opened.size(), 1u);  // the group's model only: the card opens nothing
  ASSERT_TRUE(w.until([&] { return w.handle.counters->commands_done.load() >= 5; }));
  w.places->warnings = {"(-_-)  tovrin code spends with your account's key this time: tovrin' server refused: bad nonce"};
  w.send(CommandTag::Public, "", 1);
  ASSERT_TRUE(w.until([&] { return w.last_place() && w.last_place()->place_label == "Dozovo"; }));
  const auto notes = w.notes();
  auto warned = std::find_if(notes.begin(), notes.end(), [](const auto& n) { return n.text.starts_with("(-_-)"); });
  ASSERT_NE(warned, notes.end());
  EXPECT_TRUE(warned->is_error);  // a failure in the session, before any step is paid
}

// A move names the new model as every screen does: a host's file by its family.
TEST(PlaceCommands, AMoveToAHostsFileNamesItByItsFamily) {
  MovesWorker w;
  PlaceModel file = PlaceModel::named("local-gguf/9f2c4e");
  file.family = " Qwen3 ";
  w.places->models["grove work"] = {file};
  w.places->groups = {"work"};
  w.send(CommandTag::Group, "work");
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::Switched>().has_value(); })) << w.all_notes();
  const auto moved = *w.last<worker_events::Switched>();
  EXPECT_EQ(moved.model, "qwen3 (a file on the host)");
  EXPECT_EQ(moved.left_behind, "stub-model");
}

// The public network's client holds the receipts of the steps taken there: a
// session that began on the public network and moved to a server of the
// person's checks those steps' entries with it, not with the server's client.
class ReceiptsModel : public QuietModel {
 public:
  using QuietModel::QuietModel;
  Task<std::string> settle(std::uint64_t entry) override { co_return "entry " + std::to_string(entry) + " checked"; }
};

TEST(PlaceCommands, EntriesAreCheckedWithThePublicNetworksClientAfterAMoveAway) {
  MovesWorker w([](WorkerStart& start) {
    start.settings.client = std::make_shared<ReceiptsModel>("stub-model");
    start.settings.task_options.place = "Dozovo";
    start.place.current = "Dozovo";
  });
  w.places->models["Dozovo"] = {served("stub-model")};
  w.send(CommandTag::Model, "2");  // coder-large on the person's server lab2
  ASSERT_TRUE(w.until([&] { return w.last_place() && w.last_place()->place_label == "your server lab2"; }));
  w.send(CommandTag::CheckEntries, "5 9");
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::ReportReady>().has_value(); }));
  const std::vector<LedgerRecordRow> ledger = w.last<worker_events::ReportReady>()->ledger;
  ASSERT_EQ(ledger.size(), 2u);
  for (const LedgerRecordRow& row : ledger) EXPECT_EQ(row.state, LedgerState::Checked) << row.entry << ": " << row.reason;
}

TEST(PlaceCommands, DoctorSendsTheChecksFindingsAsOneReport) {
  MovesWorker w;
  w.places->doctor_findings = {tui::finding_fine("disk", "80 GB free"),
                               tui::finding_problem("account", "~/.tovrin can be read by others (mode 755)",
                                                    "chmod 700 ~/.tovrin")};
  w.send(CommandTag::Doctor);
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::DoctorReport>().has_value(); }));
  EXPECT_EQ(w.last<worker_events::DoctorReport>()->findings, w.places->doctor_findings);
}

// /doctor's checks go on beside the worker: a message sent just after it is
// answered while the checks still wait, and the report comes once they end.
// A worker that ends while they wait stops them rather than waiting for them.
TEST(PlaceCommands, DoctorRunsBesideTurnsAndEndsWithTheWorker) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "the checks end" : "the session ends first");
    auto w = std::make_unique<MovesWorker>();
    w->places->doctor_findings = {tui::finding_fine("disk", "80 GB free")};
    w->places->doctor_gate.set(0);
    SessionCommand budget = SessionCommand::of(CommandTag::SetBudget);
    budget.number = 1'000'000'000;
    session_command_send(w->handle.commands, std::move(budget));
    w->send(CommandTag::Doctor);
    w->send(CommandTag::Message, "hello");
    ASSERT_TRUE(w->until([&] { return w->last<worker_events::TurnClosed>().has_value(); })) << w->all_notes();
    EXPECT_EQ(w->places->doctor_asked.get(), 1);
    EXPECT_FALSE(w->last<worker_events::DoctorReport>().has_value()) << "the checks still wait";
    if (released) {
      w->places->doctor_gate.set(1);
      ASSERT_TRUE(w->until([&] { return w->last<worker_events::DoctorReport>().has_value(); }));
      EXPECT_EQ(w->last<worker_events::DoctorReport>()->findings, w->places->doctor_findings);
      continue;
    }
    w->handle.commands.reset();
    const Result<bool> closed = w->runtime->block_on(
        [](OneShot c) -> Task<Result<bool>> { co_return co_await c.wait_for(20s); }(w->handle.worker_closed));
    EXPECT_TRUE(closed.has_value() && *closed) << "the worker's end stopped the checks";
    EXPECT_FALSE(w->last<worker_events::DoctorReport>().has_value());
  }
}

// The plan of two attempts in a private group says how they would run by how
// many of the group's computers serve the task's model.
TEST(PlaceCommands, TheTwoAttemptsPlanAsksTheGroupHowManyServeTheModel) {
  const struct {
    std::uint64_t serving;
    bool at_once;
    const char* how;
  } cases[] = {
      {3, true, "Both run at once in private group lab, each on a computer of its own (3 serve the model)"},
      {1, false, "They run one after the other in private group lab: one computer serves the model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serving);
    tovrin::testing::ScopedEnv env;
    tovrin::testing::TempDir project;
    tovrin::testing::write_file(project.path() / "a.txt", "zero\n");
    tovrin::testing::git_init(project.path());
    tovrin::testing::git_commit_all(project.path(), "first");
    env.set("TOVRIN_WORKTREES", (project.path() / "worktrees").string());
    const std::filesystem::path folder = project.path();
    MovesWorker w([&](WorkerStart& start) {
      start.place.current = "grove lab";
      start.settings.task_options.place = "grove lab";
      start.settings.task_options.budget_micro_credits = 1'000'000'000;
      start.settings.task_options.home_folder = folder / ".home";
      start.open_task = [folder](agent::TaskOptions options, agent::EventSink sink) {
        return agent::turn_open_project(folder, "stub-model", std::move(options), std::move(sink));
      };
    });
    w.places->serving = c.serving;
    w.send(CommandTag::Message, "add a retry");
    ASSERT_TRUE(w.until([&] { return w.last<worker_events::TurnClosed>().has_value(); })) << w.all_notes();
    w.send(CommandTag::Attempt, "", static_cast<std::uint8_t>(AttemptsCommand::TryTwoPlan));
    const auto plan = [&]() -> std::optional<worker_events::Attempts> {
      for (const auto& e : w.seen)
        if (const auto* a = std::get_if<worker_events::Attempts>(&e); a && a->kind == worker_events::Attempts::Kind::TwoPlan)
          return *a;
      return std::nullopt;
    };
    ASSERT_TRUE(w.until([&] { return plan().has_value(); })) << w.all_notes();
    EXPECT_EQ(plan()->at_once, c.at_once);
    EXPECT_TRUE(plan()->from.starts_with(c.how)) << plan()->from;
    EXPECT_EQ(w.places->serving_asked, (std::vector<std::pair<std::string, std::string>>{{"grove lab", "stub-model"}}));
  }
}

// The task's model: the person's message answered at once the first time,
// and each attempt at it starts a helper of the kind "mine"; everything else
// (the helper's own steps when they come here, the steps after the helper)
// is answered "done".
class SproutingModel : public agent::ModelClient {
 public:
  std::string_view name() const override { return "stub-model"; }
  Task<agent::StepResult> call(agent::StepRequest request, const agent::ModelHandle&) override {
    agent::StepAnswer answer;
    const json::Json& last = request.messages.back();
    if (last.value("role", "") == "user" && agent::message_content(last).starts_with("add a retry") &&
        asked_.fetch_add(1) > 0) {
      answer.calls.push_back(agent::ToolCall{"s" + std::to_string(asked_.load()), "sprout",
                                             R"({"job":"look at the retry","kind":"mine"})"});
      answer.finish = agent::FinishReason::tool_calls;
      co_return answer;
    }
    answer.text = "done";
    co_return answer;
  }
  Task<std::string> settle(std::uint64_t) override { co_return std::string(); }
  Task<agent::PictureSight> model_sees_pictures() override { co_return agent::PictureSight::unknown; }

 private:
  std::atomic<int> asked_{0};
};

// Each of two attempts reaches a helper kind's own model at the session's
// place, as the task's own turn does: the model is opened there, not passed
// over with "this way of running tovrin code reaches no other model".
TEST(PlaceCommands, TwoAttemptsReachAHelperKindsOwnModel) {
  tovrin::testing::ScopedEnv env;
  tovrin::testing::TempDir project;
  tovrin::testing::TempDir home;
  tovrin::testing::write_file(project.path() / "a.txt", "zero\n");
  tovrin::testing::git_init(project.path());
  tovrin::testing::git_commit_all(project.path(), "first");
  env.set("TOVRIN_WORKTREES", (home.path() / "worktrees").string());
  tovrin::testing::write_file(home.path() / "agents" / "mine.md",
                              "---\nname: mine\ndescription: looks\ntools: Read\nmodel: coder-small\n---\nLook.\n");
  const std::filesystem::path folder = project.path();
  MovesWorker w([&](WorkerStart& start) {
    start.settings.client = std::make_shared<SproutingModel>();
    start.settings.task_options.budget_micro_credits = 1'000'000'000;
    start.settings.task_options.home_folder = home.path();
    start.settings.task_options.helper_setting = 1;
    start.open_task = [folder](agent::TaskOptions options, agent::EventSink sink) {
      return agent::turn_open_project(folder, "stub-model", std::move(options), std::move(sink));
    };
  });
  w.send(CommandTag::Message, "add a retry");
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::TurnClosed>().has_value(); })) << w.all_notes();
  w.send(CommandTag::Attempt, "", static_cast<std::uint8_t>(AttemptsCommand::TryTwoRun));
  const auto compared = [&] {
    return std::ranges::any_of(w.seen, [](const WorkerEvent& e) {
      const auto* a = std::get_if<worker_events::Attempts>(&e);
      return a && a->kind == worker_events::Attempts::Kind::AttemptsCompared;
    });
  };
  ASSERT_TRUE(w.until(compared)) << w.all_notes();
  EXPECT_EQ(w.places->opened, (std::vector<std::pair<std::string, std::string>>{
                                  {"your server lab", "coder-small"}, {"your server lab", "coder-small"}}));
}

// A helper kind's own model is looked for at the task's place first, then at
// every place the session lists that answers; the first offer is opened.
TEST(HelperModelLookup, TheTasksPlaceFirstThenEveryPlaceThatAnswers) {
  auto runtime = Runtime::create().value();
  tovrin::testing::TempDir dir;
  const struct {
    std::optional<std::string> place;
    std::string wanted;
    std::string found;  // the model opened, or the failure's words
    std::string at;     // where it was opened
  } cases[] = {
      {"your server lab", "STUB", "stub-model", "your server lab"},
      {"your server lab", "coder", "coder-large", "your server lab2"},
      {"your server lab", "openai/gpt-5-mini", "gpt-5-mini", "provider openai"},
      {std::nullopt, "coder", "coder-large", "your server lab2"},
      {"your server lab", "kimi", "no place this task reaches offers a model by that name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto places = std::make_shared<ScriptedSwitcher>();
    places->client = std::make_shared<QuietModel>("opened");
    places->models["your server lab"] = {served("stub-model")};
    places->models["your server lab2"] = {served("coder-large")};
    places->models["provider openai"] = {PlaceModel::named("gpt-5"), PlaceModel::named("gpt-5-mini")};
    places->models["provider groq"] = {PlaceModel::named("kimi")};
    places->listings = {{"your server lab", "lab", {}, std::nullopt},
                        {"your server lab2", "lab2", {}, std::nullopt},
                        {"provider groq", "Groq", {}, std::string("couldn't list Groq's models")},
                        {"provider openai", "OpenAI", {}, std::nullopt}};
    auto task = agent::turn_open_project(dir.path(), "stub-model", agent::TaskOptions{}, [](agent::Event) {});
    ASSERT_TRUE(task.has_value()) << task.error().text();
    task_model_reacher_set(*task, places, std::string("your server lab"));
    using Reached = std::variant<std::pair<std::string, std::shared_ptr<agent::ModelClient>>, std::string>;
    const Reached reached = runtime->block_on(
        [](agent::TurnState& t, std::optional<std::string> at, std::string name) -> Task<Result<Reached>> {
          co_return co_await t.reach_model(std::move(at), std::move(name));
        }(*task, c.place, c.wanted)).value();
    if (c.at.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(reached));
      EXPECT_EQ(std::get<std::string>(reached), c.found);
      EXPECT_TRUE(places->opened.empty());
      continue;
    }
    ASSERT_TRUE((std::holds_alternative<std::pair<std::string, std::shared_ptr<agent::ModelClient>>>(reached)));
    EXPECT_EQ((std::get<std::pair<std::string, std::shared_ptr<agent::ModelClient>>>(reached).first), c.found);
    EXPECT_EQ(places->opened, (std::vector<std::pair<std::string, std::string>>{{c.at, c.found}}));
  }
}

// A switch asked from the watch page moves the task only to a model its place
// lists now; otherwise it says why and nothing changes.
TEST(PlaceCommands, TheWindowsSwitchTakesOnlyAModelThePlaceListsNow) {
  const struct {
    const char* place;
    const char* model;
    const char* said;  // "" when it moves
    bool failure;
  } cases[] = {
      {"your server lab2", "coder-large", "", false},
      {"your server lab2", "gone-model", "gone-model isn't listed on your server \u00b7 lab2 now: /model lists what is",
       false},
      {"your server lab3", "coder-large",
       "couldn't list the models on your server \u00b7 lab3: it isn't answering", true},
      {"nowhere", "coder-large", "tovrin code knows no place nowhere: /model lists them", false},
      // No model named: the place lists none of that name, and says so.
      {"your server lab2", "", " isn't listed on your server \u00b7 lab2 now: /model lists what is", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    MovesWorker w;
    SessionCommand switch_to = SessionCommand::with_text(CommandTag::SwitchModel, c.place);
    switch_to.detail = c.model;
    session_command_send(w.handle.commands, std::move(switch_to));
    if (!*c.said) {
      ASSERT_TRUE(w.until([&] { return w.last_place() && w.last_place()->model == c.model; })) << w.all_notes();
      EXPECT_EQ(w.places->opened, (std::vector<std::pair<std::string, std::string>>{{c.place, c.model}}));
      continue;
    }
    ASSERT_TRUE(w.until([&] { return w.said(c.said); })) << w.all_notes();
    EXPECT_EQ(w.notes().back().is_error, c.failure);
    EXPECT_TRUE(w.places->opened.empty());
  }
}

// The moved line says how the new model changes files and which tools of the
// earlier steps it lacks, as the switch found them.
TEST(PlaceCommands, AMoveToAModelThatPatchesSaysWhichToolsItLacks) {
  MovesWorker w([](WorkerStart& start) {
    const TaskOpener open = start.open_task;
    start.open_task = [open](agent::TaskOptions options, agent::EventSink sink) {
      auto task = open(std::move(options), std::move(sink));
      if (task) {
        json::Json call{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "edit"}, {"arguments", "{}"}}}};
        task->messages.push_back(json::Json{{"role", "user"}, {"content", "fix it"}});
        task->messages.push_back(
            json::Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Json::array({call})}});
      }
      return task;
    };
  });
  w.places->models["your server lab2"] = {served("gpt-oss-20b")};
  w.places->listings = {{"your server lab2", "your server \u00b7 lab2", {served("gpt-oss-20b")}, std::nullopt}};
  w.send(CommandTag::Model, "gpt-oss-20b");
  ASSERT_TRUE(w.until([&] { return w.last<worker_events::Switched>().has_value(); })) << w.all_notes();
  const auto moved = *w.last<worker_events::Switched>();
  EXPECT_TRUE(moved.tools_changed);
  EXPECT_EQ(moved.tools, std::vector<std::string>{"apply_patch"});
  EXPECT_EQ(moved.missing_tools, std::vector<std::string>{"edit"});
  EXPECT_EQ(moved.memories_left_out, 0u);
  EXPECT_GT(moved.conversation, 0u);
}

TEST(PlaceCommands, EscEndsAMoveThatWaitsAndNothingChanges) {
  MovesWorker w;
  w.places->open_gate.set(0);
  w.send(CommandTag::Model, "coder-small");
  ASSERT_TRUE(w.until([&] { return w.handle.counters->commands.load() >= 1; }));
  w.send(CommandTag::Stop);
  ASSERT_TRUE(w.until([&] { return w.said("stopped before the task moved; nothing changed"); })) << w.all_notes();
  EXPECT_TRUE(w.places->opened.empty());
  EXPECT_FALSE(w.last_place() && w.last_place()->model == "coder-small");
  // The worker goes on: a command after the stop is answered.
  w.send(CommandTag::Group);
  ASSERT_TRUE(w.until([&] { return w.said("you're in no private group yet"); }));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
