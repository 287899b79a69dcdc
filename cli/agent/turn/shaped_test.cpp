// What each step sends the model: the message list with pinned files, the
// per-message bookkeeping, the tools offered, and the small text conversions.
#include "cli/agent/turn/shaped.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/prompt.hpp"
#include "cli/agent/snapshots/diff_tree.hpp"
#include "cli/agent/turn/shaped_text.hpp"
#include "testing/boxed_task.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

json::Json shaped_msg(std::string role, std::string content) { return json::Json{{"role", role}, {"content", content}}; }

std::vector<std::string> roles_and_texts(const StepRequest& request) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < request.messages.size(); ++i)
    out.push_back(request.messages[i]["role"].get<std::string>() + ":" +
                  request.messages[i]["content"].get<std::string>().substr(0, 6));
  return out;
}

struct Project {
  TempDir dir;
  fs::path folder = [this] {
    fs::create_directories(dir.path() / "p");
    return fs::canonical(dir.path() / "p");
  }();
  TurnState state{"t", folder, "m", TaskOptions{}, nullptr};
};

TEST(ShapedMessages, PinnedFilesFollowTheLatestUserMessageReadAgainEachBuild) {
  Project p;
  p.dir.write("p/a.txt", "one\ntwo");
  p.state.pinned_files = {"a.txt", "gone.txt"};
  p.state.messages = {shaped_msg("user", "AAAAAA"), shaped_msg("assistant", "xxxxxx"), shaped_msg("tool", "tttttt"),
                      shaped_msg("user", "BBBBBB"), shaped_msg("assistant", "yyyyyy"), shaped_msg("tool", "uuuuuu")};
  StepRequest request = shaped_build_messages(p.state, 7, shaped_pinned_text(p.state));
  EXPECT_EQ(request.messages[0]["role"], "system");
  EXPECT_THAT(roles_and_texts(request), ElementsAre("user:AAAAAA", "assistant:xxxxxx", "tool:tttttt", "user:BBBBBB",
                                                    "user:(Files", "assistant:yyyyyy", "tool:uuuuuu"));
  EXPECT_EQ(request.messages[5]["content"],
            std::string(kPinnedFilesHeader) + "\n\n(Attached by the person: a.txt, lines 1 to 2.)\n1\tone\n2\ttwo\n" +
                "\n\n(The person pinned gone.txt, which can't be read now: it was moved or deleted, or isn't text.)");
  EXPECT_EQ(request.hold_micros, 7u);
  p.dir.write("p/a.txt", "changed");
  EXPECT_THAT(shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages[5]["content"].get<std::string>(),
              ::testing::HasSubstr("lines 1 to 1.)\n1\tchanged\n"));
  // No user message: no pinned message.
  p.state.messages = {shaped_msg("assistant", "only")};
  EXPECT_EQ(shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages.size(), 2u);
}

// The files are read before the build, on the blocking pool, and the build
// sends what that read found: it reads nothing itself.
TEST(ShapedMessages, PinnedFilesReadOffTheRuntimeBeforeTheBuild) {
  Project p;
  p.dir.write("p/a.txt", "one");
  p.state.pinned_files = {"a.txt"};
  p.state.messages = {shaped_msg("user", "AAAAAA"), shaped_msg("assistant", "xxxxxx")};
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  auto read = [&] { return runtime->block_on(testing::boxed(shaped_pinned_read(p.state))).value(); };
  const PinnedRead before = read();
  EXPECT_EQ(before.text, shaped_pinned_text(p.state).text);
  ASSERT_TRUE(before.text);
  p.dir.write("p/a.txt", "changed");
  EXPECT_EQ(shaped_build_messages(p.state, 0, before).messages[2]["content"], *before.text);
  // A look from the turn's thread takes the last read and reads nothing.
  EXPECT_EQ(shaped_pinned_last(p.state).text, before.text);
  EXPECT_THAT(*read().text, ::testing::HasSubstr("1\tchanged\n"));
  EXPECT_THAT(*shaped_pinned_last(p.state).text, ::testing::HasSubstr("1\tchanged\n"));
  // Nothing to read: no pinned file, or no user message for the pinned files to follow.
  p.state.messages = {shaped_msg("assistant", "only")};
  EXPECT_FALSE(read().text);
  EXPECT_FALSE(shaped_pinned_last(p.state).text);
  p.state.messages = {shaped_msg("user", "AAAAAA")};
  p.state.pinned_files.clear();
  EXPECT_FALSE(read().text);
  EXPECT_FALSE(shaped_pinned_last(p.state).text);
}

TEST(ShapedMessages, PinnedSecretsAndLinksOutAreNotReadAgain) {
  Project p;
  p.dir.write("p/.env", "KEY=1");
  p.dir.write("outside.txt", "far");
  p.dir.write("p/bin.dat", std::string("a\0b", 3));
  fs::create_symlink(p.folder / ".env", p.folder / "notes.txt");  // a pinned file swapped for a link
  fs::create_symlink(p.dir.path() / "outside.txt", p.folder / "far.txt");
  p.state.pinned_files = {".env", "notes.txt", "far.txt", "bin.dat"};
  p.state.messages = {shaped_msg("user", "hi")};
  const std::string text = shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages[2]["content"];
  for (const std::string& name : p.state.pinned_files)
    EXPECT_THAT(text, ::testing::HasSubstr("(The person pinned " + name + ", which can't be read now"));
  EXPECT_EQ(text.find("KEY=1"), std::string::npos);
  EXPECT_EQ(text.find("far\n"), std::string::npos);
}

TEST(ShapedMessages, OwnKeysGoAndReasoningStaysOnlyAfterTheLatestUserMessage) {
  Project p;
  json::Json before = shaped_msg("assistant", "a");
  before["reasoning_content"] = "old";
  json::Json after = shaped_msg("assistant", "b");
  after["reasoning_content"] = "new";
  after["tovrin_step"] = 2;
  after["tovrin_label"] = "x";
  json::Json user = shaped_msg("user", "u");
  user["tovrin_pieces"] = json::Json::array();
  user["tovrin_pictures"] = json::Json::array();
  user["tovrin_part"] = "tests";
  p.state.messages = {before, user, after};
  for (bool flag : {false, true}) {
    p.state.keep_thinking = flag;
    std::vector<json::Json> out;
    for (const SentMessagePtr& m : shaped_strip_own_keys(p.state)) out.push_back(m->value());
    EXPECT_FALSE(out[0].contains("reasoning_content"));
    EXPECT_EQ(out[1], shaped_msg("user", "u"));
    EXPECT_EQ(out[2].contains("reasoning_content"), flag);
    EXPECT_FALSE(out[2].contains("tovrin_step"));
    EXPECT_FALSE(out[2].contains("tovrin_label"));
  }
}

TEST(ShapedMessages, TheSystemMessageIsTheAgentsPromptForTheMode) {
  Project p;
  p.state.facts.name = "p";
  const std::string ask = shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages[0]["content"];
  EXPECT_TRUE(ask.starts_with(kRozaduInstructions));
  EXPECT_TRUE(ask.ends_with("\n\nThe project: p, not a git repository; Linux with bash, in the project's folder."));
  turn_set_mode(p.state, TaskMode::plan);
  const std::string plan = shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages[0]["content"];
  EXPECT_THAT(plan, ::testing::HasSubstr(std::string("\n\n") + std::string(kPlanModeParagraph) + "\n\nThe project: p"));
  p.state.rules_text = "RULES";
  const std::string ruled = shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages[0]["content"];
  EXPECT_TRUE(ruled.ends_with("in the project's folder.\n\nRULES"));
}

TEST(ShapedMessages, TheEffortWordByModeChoiceAndOverride) {
  struct Case {
    TaskMode mode;
    std::string effort;  // the task's word: the profile's unless the person chose one
    std::optional<std::string> override_word;
    std::string sent;
  };
  const Case cases[] = {
      {TaskMode::ask, "medium", std::nullopt, "medium"},
      {TaskMode::plan, "medium", std::nullopt, "high"},
      {TaskMode::plan, "low", std::nullopt, "low"},
      {TaskMode::plan, "medium", "none", "none"},
      {TaskMode::ask, "medium", "high", "high"},
  };
  for (const Case& c : cases) {
    Project p;
    turn_set_mode(p.state, c.mode);
    p.state.effort = c.effort;
    p.state.effort_override = c.override_word;
    EXPECT_EQ(shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).reasoning_effort, c.sent) << c.effort;
  }
}

// Each task's steps go under its own key, an attempt's under the attempt's id.
TEST(ShapedMessages, TheStepsKeyIsTheTasksId) {
  for (const std::string id : {"t1", "t1.attempt2"}) {
    Project p;
    p.state.task_id = id;
    EXPECT_EQ(shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).session_key, id);
  }
}

TEST(ShapedPieces, ReplacingAPieceMovesTheLaterOnesNeverBelowZero) {
  json::Json m = shaped_msg("user", std::string(30, 'a') + "bb" + "cc");
  m["tovrin_pieces"] = json::Json::array({json::Json{{"kind", "map"}, {"at", 0}, {"bytes", 30}},
                                          json::Json{{"kind", "yours"}, {"at", 30}, {"bytes", 2}},
                                          json::Json{{"kind", "card"}, {"at", 5}, {"bytes", 2}}});
  EXPECT_EQ(shaped_replace_piece(m, 0, "cleared", "0123456789"), std::string(30, 'a'));
  EXPECT_EQ(m["content"], "0123456789bbcc");
  EXPECT_EQ(m["tovrin_pieces"][0], (json::Json{{"kind", "cleared"}, {"at", 0}, {"bytes", 10}}));
  EXPECT_EQ(m["tovrin_pieces"][1]["at"], 10);
  EXPECT_EQ(m["tovrin_pieces"][2]["at"], 0);
  // Malformed pieces change nothing.
  json::Json bad = shaped_msg("user", "h\xc3\xa9llo");
  bad["tovrin_pieces"] = json::Json::array({json::Json{{"at", 2}, {"bytes", 1}}, json::Json{{"at", 4}, {"bytes", 9}},
                                            json::Json{{"at", -1}, {"bytes", 1}}});
  const json::Json kept = bad;
  for (std::size_t i : {0u, 1u, 2u, 3u}) EXPECT_FALSE(shaped_replace_piece(bad, i, "x", "n")) << i;
  EXPECT_EQ(bad, kept);
}

TEST(ShapedPieces, TheMapGoesOutOnceAndIsKept) {
  Project p;
  p.state.options.map_wanted = true;
  EXPECT_EQ(shaped_map_state(p.state), 0);
  json::Json m = shaped_msg("user", "hello\n\nMAP");
  m["tovrin_pieces"] = json::Json::array({json::Json{{"kind", "yours"}, {"at", 0}, {"bytes", 5}},
                                          json::Json{{"kind", "map"}, {"at", 5}, {"bytes", 5}}});
  p.state.messages = {m};
  EXPECT_EQ(shaped_map_state(p.state), 1);
  EXPECT_FALSE(shaped_take_map_out(p.state));
  EXPECT_EQ(p.state.messages[0]["content"], "hello\n\n(The person took the project's map out of this message.)");
  EXPECT_EQ(p.state.kept_map, (std::pair<std::string, std::string>{"map", "\n\nMAP"}));
  EXPECT_EQ(shaped_map_state(p.state), 2);
  EXPECT_EQ(shaped_take_map_out(p.state), "there's no map in what the next step reads");
  p.state.kept_map.reset();
  p.state.options.map_wanted = false;
  EXPECT_EQ(shaped_map_state(p.state), 3);
}

TEST(ShapedPieces, APutBackThatFailsKeepsTheMapTakenOut) {
  Project p;
  json::Json m = shaped_msg("user", "hello");
  // The cleared piece's range runs past the content, so the map can't go back in.
  m["tovrin_pieces"] = json::Json::array({json::Json{{"kind", "cleared"}, {"at", 3}, {"bytes", 40}}});
  p.state.messages = {m};
  p.state.kept_map = std::pair<std::string, std::string>{"map", "\n\nMAP"};
  EXPECT_EQ(shaped_put_map_back(p.state), "the map couldn't be put back");
  EXPECT_EQ(p.state.kept_map, (std::pair<std::string, std::string>{"map", "\n\nMAP"}));
  EXPECT_EQ(p.state.messages[0], m);
  EXPECT_EQ(shaped_map_state(p.state), 2);
}

TEST(ShapedResults, ClearingKeepsTheFormerTextOnlyOnce) {
  Project p;
  p.state.messages = {shaped_msg("tool", "long output"), shaped_msg("tool", "(output of step 1 cleared: x; run it again if you need it)")};
  p.state.pieces = {ResultRecord{"run", "c1", "make", 0, 1, false}, ResultRecord{"read", "c2", "x", 1, 1, true},
                    ResultRecord{"read", "c3", "y", 9, 1, false}};
  shaped_clear_result(p.state, 0, 4);
  shaped_clear_result(p.state, 1, 4);
  shaped_clear_result(p.state, 2, 4);
  EXPECT_EQ(p.state.messages[0]["content"], "(output of step 4 cleared by the person: make; run it again if you need it)");
  EXPECT_TRUE(p.state.pieces[0].cleared);
  EXPECT_EQ(p.state.put_back_store.at("c1").second, "long output");
  EXPECT_FALSE(p.state.put_back_store.at("c2").second);
  EXPECT_FALSE(p.state.put_back_store.at("c3").second);
  EXPECT_EQ(p.state.put_back_store.at("c3").first, 4u);
}

TEST(ShapedPinned, TheSameTextIsRecordedOnce) {
  Project p;
  auto file = record_file_create(p.dir.path() / "rec", "t");
  ASSERT_TRUE(file);
  p.state.record_file.emplace(std::move(*file));
  p.dir.write("p/a.txt", "A");
  p.state.pinned_files = {"a.txt"};
  p.state.messages = {shaped_msg("user", "hi")};
  for (std::uint32_t step : {1u, 2u})
    shaped_record_pinned(p.state, step, shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages);
  p.dir.write("p/a.txt", "B");
  shaped_record_pinned(p.state, 3, shaped_build_messages(p.state, 0, shaped_pinned_text(p.state)).messages);
  auto lines = read_file_lines(p.state.record_file->path());
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u) << testing::read_file(p.state.record_file->path());
  EXPECT_EQ((*lines)[0]["record"], "pinned");
  EXPECT_EQ((*lines)[0]["step"], 1);
  EXPECT_EQ((*lines)[0]["paths"], json::Json::array({"a.txt"}));
  EXPECT_EQ((*lines)[1]["step"], 3);
}

std::vector<std::string> names_of(const RequestTools& tools) {
  std::vector<std::string> out;
  for (const json::Json& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

TEST(ShapedTools, NamesAndDefinitionsByModeProfileAndEditFormat) {
  Project p;
  EXPECT_THAT(turn_tools_for_mode(p.state), ElementsAre("read", "search", "edit", "write", "run"));
  EXPECT_EQ(names_of(shaped_step_tools(p.state)), turn_tools_for_mode(p.state));
  p.state.patch_edits = true;
  p.state.profile.plan_tool = true;
  EXPECT_THAT(turn_tools_for_mode(p.state), ElementsAre("read", "search", "apply_patch", "run", "plan"));
  turn_set_mode(p.state, TaskMode::plan);
  EXPECT_THAT(turn_tools_for_mode(p.state), ElementsAre("read", "search", "run", "ask"));
  EXPECT_EQ(names_of(shaped_step_tools(p.state)), turn_tools_for_mode(p.state));
  EXPECT_EQ(shaped_step_tools(p.state)[0]["type"], "function");
}

// A step offers what the last one offered, shared, until anything the
// definitions are made from changes; their compact text is the list's.
TEST(ShapedTools, TheSameOffersAreSharedAndAnyChangeMakesThemAgain) {
  Project p;
  const RequestTools first = shaped_step_tools(p.state);
  EXPECT_TRUE(shaped_step_tools(p.state).shares(first));
  EXPECT_EQ(first.compact(), json::dump_compact(json::Json(first.list())));
  std::vector<RequestTools> seen = {first};
  auto changed = [&](const char* what) {
    const RequestTools now = shaped_step_tools(p.state);
    for (const RequestTools& before : seen) EXPECT_NE(now.compact(), before.compact()) << what;
    EXPECT_EQ(now.compact(), json::dump_compact(json::Json(now.list()))) << what;
    EXPECT_TRUE(shaped_step_tools(p.state).shares(now)) << what;
    seen.push_back(now);
  };
  const bool pictures = p.state.workspace.picture_setting == tools::PictureRule::send;
  p.state.workspace.picture_setting = pictures ? tools::PictureRule::text_only : tools::PictureRule::send;
  changed("pictures");
  p.state.patch_edits = true;
  changed("patch edits");
  p.state.profile.plan_tool = true;
  changed("plan tool");
  p.state.options.sandboxed = true;
  p.state.internet->rules->rules.allowed = {"example.org"};
  changed("a site allowed");
  p.state.internet->rules->rules.packages = true;
  changed("package sites");
  turn_set_mode(p.state, TaskMode::plan);
  changed("plan mode");
  EXPECT_NE(seen.back().compact().find("example.org"), std::string::npos);
}

// Whether helpers are offered and the words for it agree, from the setting,
// the measured flag and the provider, named in the case it is stored in.
TEST(ShapedTools, HelpersOfferedAndTheirWordsBySettingProfileAndProvider) {
  Project p;
  struct Case {
    std::uint8_t setting;
    bool profile_flag;
    std::optional<std::string> provider;
    bool offered;
    std::string words;
  };
  const std::string off_yours = "helpers are off: you turned them off (/helpers on turns them on)";
  const std::string on_yours = "helpers are on: you turned them on (/helpers off turns them off)";
  const std::string open_model =
      "helpers are off: an open model gets them once the yardstick measures them (/helpers on turns them on now)";
  for (const Case& c : std::vector<Case>{
           {0, true, "openai", false, off_yours},
           {1, false, std::nullopt, true, on_yours},
           {1, false, "groq", true, on_yours},
           {2, false, std::nullopt, false, open_model},
           {2, true, std::nullopt, true,
            "helpers are on: measuring showed they help this model (/helpers off turns them off)"},
           {2, false, " ANTHROPIC ", true,
            "helpers are on: this task's model comes from  ANTHROPIC , whose models get helpers by default (/helpers "
            "off turns them off)"},
           {2, false, "OpenAI", true,
            "helpers are on: this task's model comes from OpenAI, whose models get helpers by default (/helpers off "
            "turns them off)"},
           {2, false, "groq", false, open_model}}) {
    p.state.options.helper_setting = c.setting;
    p.state.profile.helpers_help = c.profile_flag;
    p.state.options.provider = c.provider;
    EXPECT_EQ(turn_helpers_offered(p.state), c.offered) << int(c.setting) << c.provider.value_or("-");
    EXPECT_EQ(helpers_state_words(c.setting, c.profile_flag, c.provider), c.words)
        << int(c.setting) << c.provider.value_or("-");
  }
}

TEST(ShapedTools, SitesPicturesAndFetchWords) {
  EXPECT_EQ(names_joined({}), "");
  EXPECT_EQ(names_joined({"a"}), "a");
  EXPECT_EQ(names_joined({"a", "b", "c"}), "a, b and c");
  InternetSnapshot internet;
  internet.packages = true;
  EXPECT_EQ(package_sites_text(internet), "crates.io, npm, PyPI and the Go proxy");
  internet.allowed = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(package_sites_text(internet), "crates.io, npm, PyPI, the Go proxy, a, b, c, d and 3 more");

  auto run_description = [](const InternetSnapshot& snapshot, bool secret) {
    std::vector<json::Json> tools = {json::Json{{"function", {{"name", "run"},
                                                              {"description", "Commands reach no network beyond this "
                                                                              "computer. For one that needs the "
                                                                              "internet, installing packages say, ask."}}}}};
    run_tool_network_words(tools, snapshot, secret);
    return tools[0]["function"]["description"].get<std::string>();
  };
  InternetSnapshot one;
  one.allowed = {"docs.rs"};
  EXPECT_EQ(run_description(one, false),
            "Commands reach no network beyond this computer but these sites, through tovrin: docs.rs. For one that "
            "needs another site, ask.");
  InternetSnapshot packages;
  packages.packages = true;
  EXPECT_THAT(run_description(packages, false),
              ::testing::HasSubstr("crates.io, npm, PyPI and the Go proxy, so packages install as usual."));
  EXPECT_THAT(run_description(one, true), ::testing::HasSubstr("beyond this computer. For one that needs the internet"));
  EXPECT_THAT(run_description(InternetSnapshot{}, false), ::testing::HasSubstr("beyond this computer. For one"));

  std::vector<json::Json> tools = {json::Json{{"function", {{"name", "read"}, {"description", "Reads."}}}},
                                   json::Json{{"function", {{"name", "reader"}, {"description", "x"}}}}};
  read_tool_picture_sentence(tools);
  EXPECT_EQ(tools[0]["function"]["description"], "Reads. A PNG, JPEG, WebP or GIF comes back as a picture to look at.");
  EXPECT_EQ(tools[1]["function"]["description"], "x");
  const json::Json fetch = fetch_tool_definition();
  EXPECT_EQ(fetch["function"]["description"].get<std::string>().size(), 282u);
  EXPECT_EQ(fetch["function"]["parameters"]["required"], json::Json::array({"url"}));
}

TEST(ShapedMap, TheFilesListGoesWithTheFirstMessageOrWhenAsked) {
  Project p;
  EXPECT_EQ(turn_map_piece(p.state, "hi"), (std::pair<std::string, std::string>{"outline", ""}));
  p.state.options.map_wanted = true;
  EXPECT_EQ(turn_map_piece(p.state, "hi").second, "");  // nothing in the project yet
  p.dir.write("p/src/main.rs", "fn main() {}");
  p.dir.write("p/.gitignore", "target/\n");
  p.dir.write("p/target/out.bin", "x");
  const std::string header = "The project's files, so you needn't list folders to find them:";
  // Hidden files are the project's too; ignored ones are not.
  EXPECT_EQ(turn_map_piece(p.state, "hi"),
            (std::pair<std::string, std::string>{"outline", "\n\n" + header + "\n./: .gitignore\nsrc/: main.rs"}));
  // A message that names the project's code gets the map.
  const auto map = turn_map_piece(p.state, "the main function");
  EXPECT_EQ(map.first, "map");
  EXPECT_NE(map.second.find("src/main.rs:\n1\u2502fn main()\n"), std::string::npos) << map.second;
  p.state.map_given = true;
  EXPECT_EQ(turn_map_piece(p.state, "hi").second, "");
  p.state.map_asked = true;
  EXPECT_NE(turn_map_piece(p.state, "hi").second, "");
}

TEST(ShapedMap, TheFilesByFolderOrACountPerTopFolder) {
  Project p;
  EXPECT_EQ(prompt_project_files(p.folder, 1600), std::nullopt);
  p.dir.write("p/README.md", "");
  p.dir.write("p/src/main.rs", "");
  p.dir.write("p/src/lib.rs", "");
  const std::string full = *prompt_project_files(p.folder, 1600);
  const std::string header = "The project's files, so you needn't list folders to find them:\n";
  ASSERT_TRUE(full.starts_with(header)) << full;
  const std::string list = full.substr(header.size());
  EXPECT_TRUE(list == "./: README.md\nsrc/: main.rs, lib.rs" || list == "./: README.md\nsrc/: lib.rs, main.rs") << list;
  EXPECT_EQ(prompt_project_files(p.folder, list.size()), full);
  // One byte short of the full list: the folders and their counts, whatever the header's length.
  for (int i = 0; i < 40; ++i) p.dir.write("p/src/module_" + std::to_string(10 + i) + ".rs", "");
  const std::string longer = *prompt_project_files(p.folder, 1600);
  ASSERT_TRUE(longer.starts_with(header)) << longer;
  EXPECT_EQ(prompt_project_files(p.folder, longer.size() - header.size() - 1),
            "The project's folders (43 files in all; search or read to see inside):\nsrc/ (42 files)\n./: README.md");
}

TEST(ShapedMap, AFolderViewTooLongIsCutOnACharacter) {
  Project p;
  for (int i = 0; i < 150; ++i) p.dir.write("p/d\xc3\xa9" + std::to_string(100 + i) + "/x.txt", "");  // dé100 …
  for (int i = 0; i < 3; ++i) p.dir.write("p/top" + std::to_string(i) + ".txt", "");
  const std::string cut = *prompt_project_files(p.folder, 1600);
  EXPECT_TRUE(cut.starts_with("The project's folders (153 files in all; search or read to see inside):\nd\xc3\xa9" "100/ (1 files)\n"))
      << cut.substr(0, 200);
  EXPECT_TRUE(cut.ends_with(" \u2026")) << cut.substr(cut.size() - 60);
  EXPECT_LE(cut.size(), 1604u);
  EXPECT_EQ(to_valid_utf8(cut), cut);
  // Only top files: the one line of names, cut on a character.
  Project q;
  for (int i = 0; i < 400; ++i) q.dir.write("p/file" + std::to_string(1000 + i) + ".txt", "");
  const std::string names = *prompt_project_files(q.folder, 1600);
  EXPECT_TRUE(names.starts_with("The project's folders (400 files in all; search or read to see inside):\n./: "));
  EXPECT_TRUE(names.ends_with(" \u2026")) << names.substr(names.size() - 40);
  EXPECT_LE(names.size(), 1604u);
}

TEST(ShapedText, RawDiffRecords) {
  const std::string id_a(40, 'a'), id_0(40, '0');
  const std::string head = ":100644 100644 " + id_a + " " + id_0 + " M";
  auto parsed = diff_tree_change_parse({"::" + head.substr(1), "src/x.c"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "src/x.c");
  EXPECT_EQ(parsed->old_id, id_a);
  EXPECT_EQ(parsed->new_id, id_0);
  EXPECT_EQ(parsed->status, U'M');
  EXPECT_EQ(parsed->old_mode, "100644");
  EXPECT_EQ(parsed->new_mode, "100644");
  EXPECT_EQ(diff_tree_change_parse({":1 2 3 4 R100", "p"})->status, U'R');
  EXPECT_FALSE(diff_tree_change_parse({":1 2 3 4", "p"}));
  EXPECT_FALSE(diff_tree_change_parse({":1 2 3 4 5 6", "p"}));
  EXPECT_FALSE(diff_tree_change_parse({head}));
  EXPECT_EQ(diff_tree_change_parse({head, "bad\xff"})->path, "bad\xef\xbf\xbd");
  const std::string output = head + std::string(1, '\0') + "a" + std::string(1, '\0') + head + std::string(1, '\0');
  ASSERT_EQ(diff_tree_changes(output).size(), 1u);
  EXPECT_TRUE(diff_tree_changes("").empty());
}

TEST(ShapedText, ContentParts) {
  EXPECT_EQ(content_part_text(json::Json{{"type", "image_url"}}), "[the picture]");
  EXPECT_FALSE(content_part_text(json::Json{{"type", "text"}}));
  EXPECT_FALSE(content_part_text(json::Json{{"type", "text"}, {"text", nullptr}}));
  EXPECT_EQ(content_part_text(json::Json{{"type", "text"}, {"text", ""}}), "");
  EXPECT_FALSE(content_part_text(json::Json{{"type", "Text"}, {"text", "x"}}));
  EXPECT_FALSE(content_part_text(json::Json("text")));
  const json::Json parts = json::Json::array({json::Json{{"type", "text"}, {"text", "a"}},
                                              json::Json{{"type", "image_url"}}, json::Json{{"type", "text"}},
                                              json::Json{{"type", "text"}, {"text", "b"}}});
  EXPECT_EQ(message_content_text(parts), "a\n[the picture]\nb");
  EXPECT_EQ(message_content_text(json::Json::array()), "");
  EXPECT_EQ(message_content_text(json::Json(nullptr)), "");
}

}  // namespace
}  // namespace tovrin::agent
