// One turn from the person's message to its outcome: the first message's
// records and events in order, what goes with the message, named helpers and
// the one task_done every turn ends with.
#include "cli/agent/turn/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/turn/mcp_prompts.hpp"
#include "cli/agent/snapshots/store.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/seams.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/mcp_servers.hpp"
#include "testing/run.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovrin::testing::scripted_text;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(TaskOptions{}); }

  void make_state(TaskOptions options) {
    options.budget_micro_credits = 1'000'000'000;
    options.family = "fam";
    task_id = "task" + std::to_string(++tasks);
    state = std::make_unique<TurnState>(task_id, dir.path(), "stub", options,
                                        [this](Event e) { events.push_back(std::move(e)); });
    state->window = 131'072;
    state->answer_tokens = 1'000;
    state->record_file.emplace(record_file_create(dir.path() / ".records", task_id).value());
  }

  TaskOutcome run(const std::string& message, std::vector<tovrin::testing::ScriptedReply> replies) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto turn = [](TurnState* s, std::shared_ptr<ModelClient> c, std::string m, StopSignal stop)
        -> Task<Result<TaskOutcome>> { co_return co_await turn_run(*s, std::move(c), std::move(m), std::move(stop)); };
    Result<TaskOutcome> outcome = runtime->block_on(turn(state.get(), client, message, stop));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(TaskOutcome::error);
  }

  // One picture waiting to be sent, then a turn on a model that sees pictures.
  TaskOutcome run_with_a_picture() {
    tools::Picture picture;
    picture.name = "shot.png";
    picture.bytes = std::string(64, 'x');
    picture.media_type = "image/png";
    picture.width = 100;
    picture.height = 40;
    state->workspace.pending_pictures.push_back(picture);
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(
        std::vector<tovrin::testing::ScriptedReply>{scripted_text("seen")});
    client->set_picture_sight(PictureSight::yes);
    auto turn = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal stop) -> Task<Result<TaskOutcome>> {
      co_return co_await turn_run(*s, std::move(c), "what is in it?", std::move(stop));
    };
    return runtime->block_on(turn(state.get(), client, stop)).value_or(TaskOutcome::error);
  }

  std::vector<json::Json> lines() const { return read_file_lines(dir.path() / ".records" / (task_id + ".jsonl")).value(); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const json::Json& line : lines()) out.push_back(line.value("record", ""));
    return out;
  }
  std::vector<std::string> notes() const { return test::note_texts(events); }
  template <class Kind>
  std::size_t count() const {
    return test::events_of_kind<Kind>(events);
  }
  // The person's message as the model got it in the last request.
  std::string sent_message() const {
    const StepRequest request = client->requests().back();
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
      if (it->value("role", "") == "user") return it->value("content", "");
    return {};
  }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  tovrin::testing::TempDir dir;
  std::vector<Event> events;
  std::shared_ptr<tovrin::testing::ScriptedModelClient> client;
  StopSignal stop;
  std::unique_ptr<TurnState> state;
  std::string task_id;
  int tasks = 0;
};

TEST_F(RunTest, TheFirstMessageOpensTheTaskAndTheSecondDoesNot) {
  EXPECT_EQ(run("fix the tests\nplease", {scripted_text("done.")}), TaskOutcome::done);
  ASSERT_FALSE(events.empty());
  const auto& started = std::get<events::TaskStarted>(events.front());
  EXPECT_EQ(started.name, "fix the tests");
  EXPECT_EQ(started.mode, "ask");
  EXPECT_EQ(started.model, "stub");
  EXPECT_EQ(started.folder, dir.path().string());
  EXPECT_TRUE(std::holds_alternative<events::TaskDone>(events.back()));
  EXPECT_EQ(count<events::TaskDone>(), 1u);
  std::vector<std::string> first = kinds();
  first.resize(6);
  EXPECT_THAT(first, ElementsAre("task", "run_files", "mark", "msg", "message", "step"));
  EXPECT_EQ(kinds().back(), "task_done");
  const json::Json task = lines().front();
  EXPECT_EQ(task["family"], "fam");
  EXPECT_TRUE(task["place"].is_null());
  EXPECT_EQ(task["name"], "fix the tests");
  EXPECT_EQ(task["budget_micro_credits"], 1'000'000'000u);
  const json::Json mark = lines()[2];
  EXPECT_EQ(mark["at"], 0);
  EXPECT_EQ(mark["yours"], 0);
  EXPECT_TRUE(mark["files"].is_null());
  EXPECT_EQ(mark["text"], "fix the tests\nplease");

  events.clear();
  const std::size_t before = lines().size();
  EXPECT_EQ(run("and now the docs", {scripted_text("ok")}), TaskOutcome::done);
  EXPECT_EQ(count<events::TaskStarted>(), 0u);
  std::vector<std::string> second = kinds();
  second.erase(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_THAT(std::vector<std::string>(second.begin(), second.begin() + 3), ElementsAre("mark", "msg", "message"));
  EXPECT_EQ(lines()[before]["at"], 2);
  EXPECT_EQ(lines()[before]["yours"], 1);
  EXPECT_EQ(state->marks.size(), 2u);
  EXPECT_EQ(state->task_name, "fix the tests");
}

TEST_F(RunTest, TheMessageCarriesItsPiecesInOrder) {
  std::ofstream(dir.path() / "README.md") << "# Hello\nworld\n";
  state->note = "(bg1 `make` has ended)";
  state->skill_note = "Use the skill.";
  EXPECT_EQ(run("look at @README.md, @missing.txt", {scripted_text("seen")}), TaskOutcome::done);
  const std::string sent = sent_message();
  EXPECT_EQ(sent.rfind("(bg1 `make` has ended)\n\nlook at @README.md, @missing.txt\n\nUse the skill.\n\n(Attached by "
                       "the person: README.md, lines 1 to 2.)\n1\t# Hello\n2\tworld\n\n\n(",
                       0),
            0u)
      << sent;
  EXPECT_TRUE(sent.ends_with(")")) << sent;
  EXPECT_THAT(notes(), ElementsAre("info: attached README.md, lines 1 to 2 (about 6 tokens)",
                                   "info: @missing.txt isn't a file here, so nothing was attached"));
  const json::Json& person = state->yours.back();
  std::vector<std::string> kinds_of;
  for (const json::Json& piece : person["tovrin_pieces"]) kinds_of.push_back(piece["kind"]);
  EXPECT_THAT(kinds_of, ElementsAre("rozadu", "yours", "skill", "attached", "context"));
  EXPECT_FALSE(state->note);
  EXPECT_FALSE(state->skill_note);
  EXPECT_TRUE(state->card_marked);
  EXPECT_TRUE(state->map_given);
}

// The notes on what went with the message come in the body's order: the
// @-named files first, then the pictures.
TEST_F(RunTest, TheNamedFilesAreToldBeforeThePictures) {
  std::ofstream(dir.path() / "README.md") << "# Hello\n";
  std::ofstream(dir.path() / "shot.png") << std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  EXPECT_EQ(run("compare @shot.png with @README.md", {scripted_text("seen")}), TaskOutcome::done);
  const std::vector<std::string> told = notes();
  ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0], "info: attached README.md, lines 1 to 1 (about 4 tokens)");
  EXPECT_THAT(told[1], ::testing::StartsWith("info: @shot.png wasn't attached: "));
}

// Pictures the person won't send to an unscrubbed place stay out of the
// conversation, and the model is told the person chose so.
TEST_F(RunTest, PicturesThePersonKeepsBackAreSaidSo) {
  TaskOptions options;
  options.place = "your server lab";
  make_state(options);
  state->options.ask_callback = std::make_shared<const HostAsker>(
      [](HostQuestion) -> Task<HostAnswer> { co_return HostAnswer{HostAnswer::Kind::No}; });
  EXPECT_EQ(run_with_a_picture(), TaskOutcome::done);
  EXPECT_EQ(state->workspace.picture_setting, tools::PictureRule::ask_first);
  EXPECT_THAT(notes(), ::testing::Contains("info: the pictures weren't sent"));
  EXPECT_THAT(sent_message(),
              HasSubstr("what is in it?\n\n(The person attached pictures and chose not to send them, since "
                        "pictures aren't scrubbed.)"));
  const StepRequest last = client->requests().back();
  for (const json::Json& m : last.messages) EXPECT_NE(m.value("tovrin_part", ""), "pictures");
}

// The mark holds the files as they are when the message goes: a file the person
// changed while the pictures question waited is in the mark's tree.
TEST_F(RunTest, TheMarkTakesTheFilesAsTheyAreAfterThePicturesQuestion) {
  tovrin::testing::TempDir home;
  tovrin::testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / "a.txt") << "one\n";
  TaskOptions options;
  options.place = "your server lab";
  options.budget_micro_credits = 1'000'000'000;
  task_id = "marked";
  state = std::make_unique<TurnState>(task_id, fs::canonical(project), "stub", options,
                                      [this](Event e) { events.push_back(std::move(e)); });
  state->window = 131'072;
  state->answer_tokens = 1'000;
  state->record_file.emplace(record_file_create(dir.path() / ".records", task_id).value());
  ASSERT_FALSE(checkpoint_store_attach(*state, home.path()));
  const CheckpointStore store = *state->checkpoints.checkpoint_store;
  const std::string before = checkpoint_snapshot_tree(store).value();
  state->options.ask_callback = std::make_shared<const HostAsker>([project](HostQuestion) -> Task<HostAnswer> {
    std::ofstream(project / "a.txt") << "two\n";
    co_return HostAnswer{HostAnswer::Kind::No};
  });
  EXPECT_EQ(run_with_a_picture(), TaskOutcome::done);
  const std::string after = checkpoint_snapshot_tree(store).value();
  ASSERT_NE(before, after);
  std::optional<json::Json> mark;
  for (const json::Json& line : lines())
    if (line.value("record", "") == "mark") mark = line;
  ASSERT_TRUE(mark);
  EXPECT_EQ((*mark)["files"], after);
  ASSERT_EQ(state->marks.size(), 1u);
  EXPECT_EQ(state->marks[0].files, after);
}

// The map the person asks for goes with their next message only.
TEST_F(RunTest, TheMapAskedForGoesWithOneMessage) {
  std::ofstream(dir.path() / "main.py") << "def main():\n    return 1\n";
  state->options.map_wanted = false;
  auto map_pieces = [this] {
    std::size_t n = 0;
    for (const json::Json& piece : state->yours.back()["tovrin_pieces"]) {
      const std::string kind = piece.value("kind", "");
      n += kind == "map" || kind == "outline" ? 1 : 0;
    }
    return n;
  };
  struct Case {
    bool asked;
    std::size_t pieces;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}, Case{false, 0}}) {
    if (c.asked) state->map_asked = true;  // the map command, between messages
    EXPECT_EQ(run("look at main", {scripted_text("seen")}), TaskOutcome::done);
    EXPECT_EQ(map_pieces(), c.pieces) << c.asked;
    EXPECT_FALSE(state->map_asked) << "taken with the message";
  }
}

// The person's message ends the wait for them: a turn, or the carry-on of a
// wait, never sends the idle notification for a message that came.
TEST_F(RunTest, AMessageThatCameLateSendsNoIdleNotification) {
  state->hooks.yours.push_back(hooks::Hook{"Notification", "idle_prompt", "true", std::chrono::seconds(60), true, {}});
  state->options.ask_callback =
      std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> { co_return HostAnswer{}; });
  state->waiting_since = std::chrono::steady_clock::now() - std::chrono::seconds(600);
  EXPECT_EQ(run("here I am", {scripted_text("hello")}), TaskOutcome::done);
  for (const json::Json& line : lines()) EXPECT_NE(line.value("record", ""), "hook") << line.dump();
  EXPECT_TRUE(state->waiting_since) << "the finish starts the next wait";
}

TEST_F(RunTest, AnMcpPromptsOwnTextAttachesNothing) {
  std::ofstream(dir.path() / "README.md") << "text\n";
  state->offered_message = "read @README.md";
  run("read @README.md", {scripted_text("ok")});
  EXPECT_EQ(sent_message().find("Attached by the person"), std::string::npos);
  EXPECT_FALSE(state->offered_message);
  EXPECT_EQ(lines()[4].value("text", ""), "read @README.md");
}

// The resources' reader takes the remembered prompt text itself: a message equal
// to it gives nothing and an empty cleaned text; any other clears it and is read.
TEST_F(RunTest, TheResourcesReaderTakesTheRememberedPromptText) {
  auto read = [](TurnState* s, std::string m, StopSignal stop) -> Task<Result<ResourceAttachments>> {
    co_return co_await turn_mentioned_resources(*s, std::move(m), std::move(stop));
  };
  state->offered_message = "look at\tthis";
  ResourceAttachments same = runtime->block_on(read(state.get(), "look at\tthis", stop)).value();
  EXPECT_EQ(same.attached, "");
  EXPECT_EQ(same.cleaned, "");
  EXPECT_FALSE(state->offered_message);
  state->offered_message = "another text";
  ResourceAttachments other = runtime->block_on(read(state.get(), "look at\tthis", stop)).value();
  EXPECT_EQ(other.attached, "");
  EXPECT_EQ(other.cleaned, "look at\tthis") << "no mention: the message itself";
  EXPECT_FALSE(state->offered_message);
}

// A server that a prompt or a resource mention starts runs as the person,
// outside the sandbox: the person is told so once, as for a tool call's start
// (ahead of the attachment's note when the mention attached something).
TEST_F(RunTest, AServerStartedByAPromptOrAMentionIsTold) {
  const std::string started = "the MCP server notes (yours) started, as you, outside the sandbox: 4 tools";
  for (const int way : {0, 1, 2}) {
    const bool by_prompt = way == 0;
    events.clear();
    state->mcp_clients = mcp::mcp_servers_empty();
    state->mcp_clients->project = dir.path();
    mcp::McpServerEntry e;
    e.name = "notes";
    e.personal = true;
    e.timeout = std::chrono::seconds(5);
    e.transport = mcp::StdioTransport{
        "python3", {tovrin::testing::mcp_stand_in().string(), "--log", (dir.path() / "notes.log").string()}, {}};
    state->mcp_clients->entries.push_back(std::move(e));
    static std::string message;
    auto go = [](TurnState* s, bool prompt, StopSignal st) -> Task<Result<void>> {
      if (prompt) (void)co_await mcp_prompt_run("notes", "none-such", "", *s, std::move(st));
      else (void)co_await turn_mentioned_resources(*s, message, std::move(st));
      co_return Result<void>{};
    };
    message = way == 2 ? "see @notes:notes://page/1" : "see @notes:notes://none";
    // What the record holds when the person is told the server started: a
    // mention's start is on record by then, attached or not.
    const auto starts_on_record = [this] {
      std::size_t n = 0;
      for (const json::Json& line : lines()) n += line.value("record", "") == "mcp" && line.value("started", false);
      return n;
    };
    const std::size_t starts_before = starts_on_record();
    std::vector<bool> started_on_record;
    state->event_sink = [this, &started, &started_on_record, &starts_on_record, starts_before](Event e) {
      if (const auto* n = std::get_if<events::Note>(&e); n && n->message.find(started) != std::string::npos)
        started_on_record.push_back(starts_on_record() > starts_before);
      events.push_back(std::move(e));
    };
    ASSERT_TRUE(runtime->block_on(go(state.get(), by_prompt, stop)).has_value());
    if (!by_prompt) {
      EXPECT_THAT(started_on_record, ElementsAre(true)) << "way " << way;
    }
    const std::vector<std::string> told = notes();
    const auto telling = std::count_if(told.begin(), told.end(),
                                       [&](const std::string& n) { return n.find(started) != std::string::npos; });
    EXPECT_EQ(telling, 1) << ::testing::PrintToString(told);
    if (way == 2)
      EXPECT_THAT(told, ::testing::Contains("info: " + started + "; attached @notes:notes://page/1 (about 9 tokens)"));
    else
      EXPECT_THAT(told, ::testing::Contains("info: " + started)) << (by_prompt ? "the prompt" : "the mention");
    auto stopped = [](mcp::McpClientSet& set) -> Task<Result<void>> {
      co_await mcp::mcp_servers_stop_all(set, [](std::string_view, json::Json) {});
      co_return Result<void>{};
    };
    ASSERT_TRUE(runtime->block_on(stopped(*state->mcp_clients)).has_value());
  }
}

// A stop that ends a prompt's or a mention's server start is told as the
// person's stop of that prompt or mention, not as a failed start, and nothing
// of it goes on record.
TEST_F(RunTest, AStoppedServerStartIsThePersonsStopOfThePromptOrMention) {
  state->mcp_clients = mcp::mcp_servers_empty();
  state->mcp_clients->project = dir.path();
  mcp::McpServerEntry e;
  e.name = "notes";
  e.personal = true;
  e.transport = mcp::StdioTransport{
      "python3", {tovrin::testing::mcp_stand_in().string(), "--silent", "--log", (dir.path() / "notes.log").string()}, {}};
  state->mcp_clients->entries.push_back(std::move(e));
  StopSignal stopped;
  stopped.request();
  auto prompt = [](TurnState* s, StopSignal st) -> Task<Result<McpPromptOutcome>> {
    co_return co_await mcp_prompt_run("notes", "summary", "", *s, std::move(st));
  };
  const McpPromptOutcome got = runtime->block_on(prompt(state.get(), stopped)).value();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "/mcp__notes__summary: you stopped it");
  auto mention = [](TurnState* s, StopSignal st) -> Task<Result<ResourceAttachments>> {
    std::string message = "see @notes:notes://page/1";  // named first: g++ 12 mishandles temporaries handed to a coroutine
    co_return co_await turn_mentioned_resources(*s, std::move(message), std::move(st));
  };
  const ResourceAttachments read = runtime->block_on(mention(state.get(), stopped)).value();
  EXPECT_EQ(read.attached, "");
  EXPECT_THAT(notes(), ElementsAre("info: @notes:notes://page/1 wasn't attached: you stopped it"));
  EXPECT_FALSE(state->mcp_clients->states.contains("notes")) << "the stopped start was kept";
  for (const json::Json& line : lines()) EXPECT_NE(line.value("record", ""), "mcp") << line.dump();
}

TEST_F(RunTest, PublicNetworkDisclosureComesOnlyWithTheFirstMessage) {
  TaskOptions options;
  options.on_public_network = true;
  options.place = "Dozovo";
  make_state(options);
  run("hi", {scripted_text("ok")});
  run("again", {scripted_text("ok")});
  std::size_t disclosures = 0;
  for (const Event& e : events)
    if (const auto* n = std::get_if<events::Note>(&e); n && n->level == "disclosure") ++disclosures;
  EXPECT_EQ(disclosures, 1u);
  EXPECT_EQ(state->workspace.picture_setting, tools::PictureRule::not_public);
}

TEST_F(RunTest, NamedHelpersWorkFirstOrAskForAJob) {
  // The person's own kind, read from their agents folder at the turn's start.
  TaskOptions options;
  options.home_folder = dir.path() / "home";
  tovrin::testing::write_file(dir.path() / "home" / "agents" / "reviewer.md",
                              "---\ndescription: reads diffs\n---\nRead the diff.\n");
  make_state(options);
  state->scratch_folder = dir.path() / "scratch";
  run("@reviewer", {scripted_text("ok")});
  EXPECT_THAT(notes(), ElementsAre("info: reviewer needs a job: say what it should do after its name"));

  events.clear();
  run("@reviewer check the diff", {scripted_text("the diff is fine"), scripted_text("ok")});
  const StepRequest request = client->requests().back();
  const std::string helper = request.messages.at(request.messages.size() - 1).value("content", "");
  EXPECT_THAT(helper, HasSubstr("(The person handed this message to their agent reviewer, by name, and it worked on "
                                "it first. Its report follows: check what it did, carry on from it, and answer the "
                                "person.)\nSprout 1 reported, after 1 step:\nthe diff is fine"));
  // Its report stands in the context map of the step after it, by the message's words.
  ASSERT_EQ(state->named_helper_reports.size(), 1u);
  EXPECT_EQ(state->named_helper_reports.begin()->first, text_key_hex12(helper));
  bool mapped = false;
  for (const Event& e : events)
    if (const auto* map = std::get_if<events::ContextMap>(&e))
      for (const ContextMapPart& part : map->parts)
        if (part.kind == "report") mapped = part.label == "helper 1's report" && part.key.starts_with("report:");
  EXPECT_TRUE(mapped);
  EXPECT_TRUE(client->requests().front().messages[0].value("content", "").find("Your kind of helper: reviewer") !=
              std::string::npos);
}

TEST_F(RunTest, TheStopBeforeTheFirstStepEndsTheTurnStoppedWithOneTaskDone) {
  stop.request();
  EXPECT_EQ(run("hi", {scripted_text("never")}), TaskOutcome::stopped);
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_EQ(count<events::TaskDone>(), 1u);
  EXPECT_EQ(std::get<events::TaskDone>(events.back()).outcome, "stopped");
  EXPECT_EQ(kinds().back(), "task_done");
}

TEST(PicturesSupport, ByPlaceAndModelStoredAndGiven) {
  struct Case {
    std::optional<std::string> place;
    bool public_network;
    std::string model;
    PictureSight sight;
    tools::PictureRule setting;
  };
  using S = tools::PictureRule;
  const Case cases[] = {
      {"Dozovo", false, "llava", PictureSight::yes, S::not_public},
      {"your server x", true, "llava", PictureSight::yes, S::not_public},
      {"this computer", false, "llava", PictureSight::yes, S::send},
      {"your server x", false, "llava", PictureSight::yes, S::ask_first},
      {std::nullopt, false, "llava", PictureSight::yes, S::ask_first},
      {"this computer", false, "llava", PictureSight::no, S::text_only},
      {"this computer", false, "gpt-oss-20b", PictureSight::yes, S::text_only},
  };
  auto runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  for (const Case& c : cases) {
    TaskOptions options;
    options.place = c.place;
    options.on_public_network = c.public_network;
    TurnState state("t", "/tmp", c.model, options, nullptr);
    tovrin::testing::ScriptedModelClient client({}, c.model);
    client.set_picture_sight(c.sight);
    auto settle = [](TurnState* s, ModelClient* m) -> Task<Result<tools::PictureRule>> {
      co_return co_await pictures_support_for_place(*s, *m);
    };
    Result<tools::PictureRule> given = runtime->block_on(settle(&state, &client));
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, c.setting) << "the rule given: " << c.place.value_or("none") << " " << c.model;
    EXPECT_EQ(state.workspace.picture_setting, c.setting) << c.place.value_or("none") << " " << c.model;
  }
}

}  // namespace
}  // namespace tovrin::agent
