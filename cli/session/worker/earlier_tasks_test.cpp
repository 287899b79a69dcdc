// The earlier tasks of a folder: the picker's rows and numbers, and the
// refusal's words.
#include "cli/session/worker/earlier_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

std::string et_line(const Json& j) { return j.dump() + "\n"; }

TEST(EarlierTasks, ThePickerShowsTenNumberedByTheWholeList) {
  std::vector<agent::KeptTask> list;
  for (int i = 0; i < 12; ++i) {
    agent::KeptTask t;
    t.id = "t" + std::to_string(i);
    t.name = "task " + std::to_string(i);
    t.replies = static_cast<std::uint64_t>(i);
    list.push_back(t);
  }
  std::vector<std::size_t> all(12);
  for (std::size_t i = 0; i < 12; ++i) all[i] = i;
  const worker_events::ResumeChoices shown = earlier_tasks_picker(list, all, std::nullopt, "t3");
  ASSERT_EQ(shown.rows.size(), 10u);
  EXPECT_EQ(shown.left_out, 2u);
  EXPECT_EQ(shown.rows[0].number, 1u);
  EXPECT_TRUE(shown.rows[3].current);
  EXPECT_EQ(std::count_if(shown.rows.begin(), shown.rows.end(), [](const auto& r) { return r.current; }), 1);
  const worker_events::ResumeChoices found = earlier_tasks_picker(list, {4, 11}, std::string("log in"), "t3");
  ASSERT_EQ(found.rows.size(), 2u);
  EXPECT_EQ(found.rows[1].number, 12u);
  EXPECT_EQ(found.rows[1].steps, 11u);
  EXPECT_EQ(found.typed, "log in");
  EXPECT_EQ(found.left_out, 0u);
  EXPECT_EQ(pick_up_refusal_text("coder-large", "your server lab2", "connection refused"),
            "couldn't pick it up on coder-large on your server \u00b7 lab2, where it last ran: connection refused");
}

// A session's places for picking up: lab serves stub-model and coder-small,
// lab2 is off.
class PickUpPlaces : public PlacesService {
 public:
  std::shared_ptr<agent::ModelClient> client;
  std::vector<std::string> group_names() override { return {}; }
  Task<Result<std::vector<PlaceModel>>> place_models(std::string place) override {
    if (place == "your server lab") co_return std::vector<PlaceModel>{PlaceModel::named("stub-model"), PlaceModel::named("coder-small")};
    co_return fail("couldn't reach it: connection refused");
  }
  Task<std::optional<std::string>> group_unlisted_note(std::string) override { co_return std::nullopt; }
  Task<Result<std::shared_ptr<agent::ModelClient>>> open_place(std::string, std::string) override { co_return client; }
  Task<std::optional<std::uint64_t>> account_answers() override { co_return std::nullopt; }
  Task<std::vector<DoctorFinding>> doctor_checks() override { co_return doctor_findings; }
  std::vector<DoctorFinding> doctor_findings;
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

class NamedModel : public agent::ModelClient {
 public:
  explicit NamedModel(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Task<agent::StepResult> call(agent::StepRequest, const agent::ModelHandle&) override { co_return agent::StepAnswer{}; }
  Task<std::string> settle(std::uint64_t) override { co_return std::string(); }
  Task<agent::PictureSight> model_sees_pictures() override { co_return agent::PictureSight::unknown; }

 private:
  std::string name_;
};

TEST(EarlierTasks, WhereATaskIsPickedUpIsCheckedWithTheSessionsPlaces) {
  auto runtime = Runtime::create().value();
  tovrin::testing::TempDir dir;
  auto places = std::make_shared<PickUpPlaces>();
  places->client = std::make_shared<NamedModel>("coder-small");
  WorkerPlace here;
  here.current = "your server lab";
  here.switcher = places;
  SessionSettings settings;
  settings.client = std::make_shared<NamedModel>("stub-model");
  settings.task_options.place = "your server lab";
  const struct {
    Json task;  // the record's "task" line
    const char* refused;  // "" when it is picked up
    bool moves;
  } cases[] = {
      {{{"record", "task"}, {"model", "stub-model"}, {"place", "your server lab"}}, "", false},
      {{{"record", "task"}, {"model", "stub-model"}}, "", false},  // no place: the session's
      // A place that can't be read as one stands for the session's too.
      {{{"record", "task"}, {"model", "stub-model"}, {"place", "somewhere odd"}}, "", false},
      {{{"record", "task"}}, "", false},                            // no model: where the session is
      // The session's own place written another way is the session's place.
      {{{"record", "task"}, {"model", "stub-model"}, {"place", "your server  lab "}}, "", false},
      {{{"record", "task"}, {"model", "coder-small"}, {"place", "your server lab"}}, "", true},
      {{{"record", "task"}, {"model", "coder-small"}, {"place", "your server  lab"}}, "", true},
      {{{"record", "task"}, {"model", "coder-large"}, {"place", "your server lab2"}},
       "couldn't pick it up on coder-large on your server \u00b7 lab2, where it last ran: couldn't reach it: connection refused",
       false},
      {{{"record", "task"}, {"model", "gone-model"}, {"place", "your server lab"}},
       "couldn't pick it up on gone-model on your server \u00b7 lab, where it last ran: that model isn't served there now",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task.dump());
    const fs::path record = dir.path() / "t.jsonl";
    tovrin::testing::write_file(record, et_line(c.task));
    auto where = runtime->block_on([&]() -> Task<Result<std::variant<PickUpWhere, std::string>>> {
      auto got = co_await pick_up_where(record, settings, here, nullptr);
      co_return got;
    }()).value();
    if (*c.refused != '\0') {
      ASSERT_TRUE(std::holds_alternative<std::string>(where));
      EXPECT_EQ(std::get<std::string>(where), c.refused);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PickUpWhere>(where)) << std::get<std::string>(where);
    const PickUpWhere& at = std::get<PickUpWhere>(where);
    EXPECT_EQ(at.moved.has_value(), c.moves);
    if (!c.moves) {
      EXPECT_EQ(at.model, "stub-model");
      EXPECT_EQ(at.settings.client, settings.client);
      continue;
    }
    EXPECT_EQ(at.model, "coder-small");
    EXPECT_EQ(at.settings.client, places->client);
    EXPECT_EQ(at.settings.task_options.place, "your server lab");
    EXPECT_EQ(at.settings.task_options.served_window, 32768u);
  }
  // A session that can't move opens it where it is, whatever the record says.
  WorkerPlace fixed;
  tovrin::testing::write_file(dir.path() / "t.jsonl", et_line({{"record", "task"}, {"model", "coder-large"}, {"place", "your server lab2"}}));
  auto where = runtime->block_on([&]() -> Task<Result<std::variant<PickUpWhere, std::string>>> {
    auto got = co_await pick_up_where(dir.path() / "t.jsonl", settings, fixed, nullptr);
    co_return got;
  }()).value();
  ASSERT_TRUE(std::holds_alternative<PickUpWhere>(where));
  EXPECT_FALSE(std::get<PickUpWhere>(where).moved);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
