// /permissions and /add-dir as the worker answers them on an open task: the
// notices word for word, what the project's store and the task's record hold
// afterwards, and the refusals that change nothing.
#include "cli/session/worker/session_commands.hpp"
#include "cli/session/worker/agents_commands.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/session/worker/prompt_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/task_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {
namespace fs = std::filesystem;
using agent::permissions::PermissionDecision;

TEST(PermissionListingWords, RulesAllowancesAndNothing) {
  struct Case {
    PermissionListing listing;
    std::string words;
  } cases[] = {
      {{}, "no permissions for this project yet: \"always\" on a card keeps one, and /permissions deny edit src/gen/** "
           "keeps a deny; ask and allow work the same way"},
      {{{}, {"git status", "reach pypi.org"}},
       "allowed for this task alone: git status \u00b7 reach pypi.org; /permissions forget N forgets one"},
      {{{{1, PermissionDecision::allow, "cargo test"}, {2, PermissionDecision::allow, "git log"},
         {3, PermissionDecision::deny, "edit src/gen/**"}},
        {"npm test"}},
       "permissions for this project, applied deny first, then ask, then allow: 1 allow cargo test \u00b7 2 allow git "
       "log \u00b7 3 deny edit src/gen/**; allowed for this task alone: npm test; /permissions forget N forgets one"},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_listing_words(c.listing), c.words);
}

TEST(PermissionSandboxNote, SitesAndReachOnly) {
  struct Case {
    PermissionDecision decision;
    std::string rule;
    std::optional<std::string> note;
  } cases[] = {
      {PermissionDecision::allow, "fetch docs.rs",
       "the web-page tool fetches pages from docs.rs, without asking, until a task reads a secret"},
      {PermissionDecision::ask, "fetch docs.rs", "the web-page tool asks every time"},
      {PermissionDecision::deny, "fetch docs.rs", "the web-page tool never fetches from it"},
      {PermissionDecision::allow, "reach pypi.org", "commands in the sandbox reach pypi.org through tovrin, from the next command"},
      {PermissionDecision::allow, "reach packages",
       "commands in the sandbox reach crates.io, the npm registry, PyPI and the Go proxy through tovrin, from the "
       "next command, and nothing else"},
      {PermissionDecision::deny, "reach pypi.org", "commands in the sandbox never reach it"},
      {PermissionDecision::deny, "edit src/gen/**", std::nullopt},
      {PermissionDecision::allow, "git status", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_rule_sandbox_note(c.decision, c.rule), c.note) << c.rule;
}

class WorkerCommands : public ::testing::Test {
 protected:
  using Note = worker_events::Note;

  void SetUp() override {
    fs::create_directories(dir_.path() / "home" / "p");
    fs::create_directories(dir_.path() / "home" / "other");
    env_.set("HOME", (dir_.path() / "home").string());
    agent::TaskOptions options;
    options.records_folder = dir_.path() / "records";
    options.home_folder = dir_.path() / "home" / ".tovrin";
    options.allow_rules = {"git status"};
    auto opened = agent::turn_open_project(dir_.path() / "home" / "p", "stub", options, [](agent::Event) {});
    ASSERT_TRUE(opened) << opened.error().text();
    task_.emplace(std::move(*opened));
  }

  // Every event one command sends.
  std::vector<WorkerEvent> events(SessionCommand c) {
    auto [in, out] = queue_new<WorkerEvent>();
    auto one_command = [](agent::TurnState& task, SessionCommand c, QueueSender<WorkerEvent> in) -> Task<Status> {
      if (c.tag == CommandTag::AddDir) co_await add_dir_command(task, c.text, in);
      else if (c.tag == CommandTag::Skills) co_await skills_command_run(task, c, in);
      else if (c.tag == CommandTag::RunSkill) co_await skill_run_command(task, c.text, in, c.detail);
      else if (c.tag == CommandTag::PromptChange) co_await prompt_command_run(task, c, in);
      else if (c.tag == CommandTag::Agents) co_await agents_command_run(task, c, in);
      else if (c.tag == CommandTag::Plugins) co_await project_parts_view_send(task, c.byte, in);
      else co_await permissions_command(task, c, in);
      co_return Status{};
    };
    EXPECT_TRUE(runtime_->block_on(one_command(*task_, std::move(c), in)));
    std::vector<WorkerEvent> all;
    std::optional<WorkerEvent> e;
    while (out.try_receive(e) == Received::Item) all.push_back(std::move(*e));
    return all;
  }
  // The notices one command gives.
  std::vector<Note> run(SessionCommand c) {
    std::vector<Note> notes;
    for (WorkerEvent& e : events(std::move(c)))
      if (auto* n = std::get_if<Note>(&e)) notes.push_back(*n);
    return notes;
  }
  std::string one(SessionCommand c) {
    std::vector<Note> notes = run(std::move(c));
    EXPECT_EQ(notes.size(), 1u);
    return notes.empty() ? "" : notes[0].text;
  }
  static SessionCommand perm(std::uint8_t byte, std::string text = {}, std::optional<std::uint64_t> n = {}) {
    SessionCommand c = SessionCommand::with_text(CommandTag::Permissions, std::move(text));
    c.byte = byte;
    c.number = n;
    return c;
  }
  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = agent::read_file_lines(task_->record_file->path()).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<Runtime> runtime_ = Runtime::create().value();
  std::optional<agent::TurnState> task_;
};

// Whatever view byte asks for the project parts, the parts are read again and
// the event carries the skills view's rows (the screen keeps the event whole),
// followed by the place view with that byte; only view 0 lists them.
TEST_F(WorkerCommands, EveryViewOfTheProjectPartsCarriesTheSkillsRows) {
  testing::write_file(dir_.path() / "home" / ".tovrin" / "skills" / "deploy" / "SKILL.md",
                      "---\nname: deploy\ndescription: Ships it.\n---\nRun the release script.\n");
  for (std::uint8_t view : {0, 1, 2}) {
    SessionCommand c = SessionCommand::of(CommandTag::Plugins);
    c.byte = view;
    std::vector<WorkerEvent> all = events(std::move(c));
    ASSERT_EQ(all.size(), 2u) << int(view);
    const auto* loaded = std::get_if<worker_events::PluginsLoaded>(&all[0]);
    ASSERT_NE(loaded, nullptr) << int(view);
    EXPECT_EQ(loaded->listing, view == 0 ? 0 : 2);
    ASSERT_EQ(loaded->extensions.skill_rows.size(), 1u) << int(view);
    EXPECT_TRUE(loaded->extensions.skill_rows[0].line.find("deploy") != std::string::npos)
        << loaded->extensions.skill_rows[0].line;
    const auto* place = std::get_if<worker_events::PlaceFacts>(&all[1]);
    ASSERT_NE(place, nullptr) << int(view);
    EXPECT_EQ(place->view, view);
  }
}

// A plugin's command word ends at any white space, as the screen's runner
// split the line: a tab, a carriage return or an ideographic space parts it
// from its arguments as a blank does.
TEST_F(WorkerCommands, APluginCommandsWordEndsAtAnyWhiteSpace) {
  agent::PluginCommand fmt_command;
  fmt_command.plugin = "ops";
  fmt_command.name = "fmt";
  fmt_command.command = "make fmt";
  task_->plugins.commands = {fmt_command};
  const struct {
    const char* line;
    const char* arguments;
  } cases[] = {
      {"/ops:fmt now", "now"},
      {"/ops:fmt\u3000now", "now"},
      {"/ops:fmt\tnow please", "now please"},
      {"/fmt\rnow", "now"},
      {"/fmt\u2003", ""},
      {"/fmt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<PluginCommandNamed> named = plugin_command_named(*task_, c.line);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->plugin, "ops");
    EXPECT_EQ(named->command, "fmt");
    EXPECT_EQ(named->arguments, c.arguments);
  }
}

TEST_F(WorkerCommands, KeepListAndForget) {
  EXPECT_EQ(one(perm(0)), "allowed for this task alone: git status; /permissions forget N forgets one");
  EXPECT_EQ(one(perm(1, {}, 0)), "there's no permission 0; /permissions lists them");
  EXPECT_EQ(one(perm(1, {}, 1)), "there's no permission 1; /permissions lists them");
  EXPECT_EQ(one(perm(4, "edit src/gen/**")), "kept for this project: deny edit src/gen/**; it's refused in every mode");
  EXPECT_EQ(one(perm(2, "Bash(git status)")),
            "kept for this project: allow git status; it goes ahead without asking in ask first; a protected file "
            "still asks");
  EXPECT_EQ(one(perm(2, "reach pypi.org")),
            "kept for this project: allow reach pypi.org; commands in the sandbox reach pypi.org through tovrin, from "
            "the next command");
  // The task's own allow equal to a saved one is listed once, among the rules.
  EXPECT_EQ(one(perm(0)),
            "permissions for this project, applied deny first, then ask, then allow: 1 allow git status \u00b7 2 allow "
            "reach pypi.org \u00b7 3 deny edit src/gen/**; /permissions forget N forgets one");
  EXPECT_EQ(one(perm(1, {}, 3)), "forgot \"deny edit src/gen/**\"; it's no longer refused");
  EXPECT_EQ(one(perm(1, {}, 1)), "forgot \"allow git status\"; it asks again from now on");
  EXPECT_EQ(one(perm(0)),
            "permissions for this project, applied deny first, then ask, then allow: 1 allow reach pypi.org; "
            "/permissions forget N forgets one");
}

// A project an older build kept has its allowed rules in code/rules: the
// listing shows them before the task's first call, numbered as forget takes them.
TEST_F(WorkerCommands, TheListingNumbersAnOlderBuildsRulesAsForgetDoes) {
  auto path = agent::permissions::permissions_file_path(*task_->options.home_folder, task_->folder);
  ASSERT_TRUE(path);
  testing::write_file(path->parent_path().parent_path() / "rules" / path->filename(),
                      R"({"folder": "p", "allow": ["git log"], "ask": [], "deny": []})");
  EXPECT_EQ(one(perm(0)),
            "permissions for this project, applied deny first, then ask, then allow: 1 allow git log; allowed for "
            "this task alone: git status; /permissions forget N forgets one");
  EXPECT_EQ(one(perm(1, {}, 1)), "forgot \"allow git log\"; it asks again from now on");
}

TEST_F(WorkerCommands, RefusalsKeepNothing) {
  EXPECT_EQ(one(perm(3, "reach example.com")),
            "a command in the sandbox can't stop to ask for a site: allow or deny it, as /permissions allow reach "
            "example.com");
  task_->options.home_folder.reset();
  EXPECT_EQ(one(perm(4, "git push")), "there's nowhere outside the project to keep your permissions");
  EXPECT_EQ(one(perm(0)), "allowed for this task alone: git status; /permissions forget N forgets one");
}

// `/skills new` that can't offer a draft refuses in a plain notice: nothing was tried.
TEST_F(WorkerCommands, ASkillDraftThatCantBeOfferedIsARefusal) {
  SessionCommand draft = SessionCommand::of(CommandTag::Skills);
  draft.byte = kSkillsNewForm;
  const std::vector<Note> nothing = run(draft);
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].text,
            "there's nothing to draft from yet: /skills new drafts a skill from the commands of a message whose tests "
            "passed in this task");
  EXPECT_FALSE(nothing[0].is_error);
  task_->options.home_folder.reset();
  const std::vector<Note> no_home = run(draft);
  ASSERT_EQ(no_home.size(), 1u);
  EXPECT_EQ(no_home[0].text, "there's no tovrin home here to keep a draft in");
  EXPECT_FALSE(no_home[0].is_error);
}

// Restoring, dropping and running a skill: what finds nothing to do refuses in
// a plain notice; a use record that can't be written is a failure.
TEST_F(WorkerCommands, SkillRefusalsArePlainAndAStoreThatCantBeWrittenFails) {
  const auto skills = [](std::uint8_t byte, std::string text = {}) {
    SessionCommand c = SessionCommand::with_text(CommandTag::Skills, std::move(text));
    c.byte = byte;
    return c;
  };
  SessionCommand run_gone = SessionCommand::with_text(CommandTag::RunSkill, "/release now");
  run_gone.detail = "release";
  struct Case {
    SessionCommand command;
    std::string text;
  } refusals[] = {
      {skills(kSkillsRestoreForm, "release"), "release isn't set aside: /skills lists those that are"},
      {skills(kSkillsDropForm), "there's no draft waiting: /skills new drafts one"},
      {run_gone, "there's no skill release here now"},
  };
  for (const Case& c : refusals) {
    const std::vector<Note> notes = run(c.command);
    ASSERT_EQ(notes.size(), 1u) << c.text;
    EXPECT_EQ(notes[0].text, c.text);
    EXPECT_FALSE(notes[0].is_error) << c.text;
  }

  const std::optional<fs::path> record = agent::skills_use_file_path(*task_->options.home_folder, task_->folder);
  ASSERT_TRUE(record);
  fs::remove(*record);
  fs::create_directories(*record);  // a folder where the record goes: it can't be read or written
  const std::vector<Note> broken = run(skills(kSkillsRestoreForm, "release"));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].is_error) << broken[0].text;
  EXPECT_EQ(broken[0].text.find("isn't set aside"), std::string::npos) << broken[0].text;

  task_->options.home_folder.reset();
  const std::vector<Note> no_home = run(skills(kSkillsRestoreForm, "release"));
  ASSERT_EQ(no_home.size(), 1u);
  EXPECT_EQ(no_home[0].text, "there's no tovrin home here, so nothing is set aside");
  EXPECT_FALSE(no_home[0].is_error);
}

TEST_F(WorkerCommands, AnUnreadableStoreIsAFailureNotAnEmptyList) {
  auto path = agent::permissions::permissions_file_path(*task_->options.home_folder, task_->folder);
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  testing::write_file(*path, "{not json");
  std::vector<Note> notes = run(perm(0));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].is_error);
  EXPECT_TRUE(notes[0].text.starts_with("couldn't read your permissions: ")) << notes[0].text;
}

TEST_F(WorkerCommands, AddingAFolderOnceByEitherNameAndTheNotesForTheModel) {
  const fs::path other = fs::canonical(dir_.path() / "home" / "other");
  EXPECT_EQ(one(SessionCommand::with_text(CommandTag::AddDir, "../other")),
            "added ~/other for this task: tovrin code may read and change it, and its commands may write there in the "
            "sandbox. Changing or deleting a file already there asks every time, as /undo keeps only the project; its "
            "rules files aren't read");
  EXPECT_EQ(one(SessionCommand::with_text(CommandTag::AddDir, other.string() + "/")),
            "~/other is added for this task already");
  ASSERT_EQ(records("add_dir").size(), 1u);
  EXPECT_EQ(records("add_dir")[0]["folder"], other.string());
  EXPECT_EQ(task_->added_folders, std::vector<fs::path>{other});
  EXPECT_EQ(task_->options.added_folders, std::vector<std::string>{other.string()});

  fs::create_directories(dir_.path() / "second");
  const fs::path second = fs::canonical(dir_.path() / "second");
  (void)one(SessionCommand::with_text(CommandTag::AddDir, second.string()));
  EXPECT_EQ(task_->note,
            "(The person added a folder for this task, which you may read and change by its full path: " +
                other.string() + ".)\n(The person added a folder for this task, which you may read and change by its "
                "full path: " + second.string() + ".)");
}

// A folder whose name isn't UTF-8 joins the task's settings as the path itself,
// so a task start from them finds it; only the record line holds it as text.
TEST_F(WorkerCommands, AFolderNamedOutsideUtf8JoinsTheSettingsAsItIs) {
  const fs::path odd = dir_.path() / "home" / "b\xff" "d";
  fs::create_directories(odd);
  const fs::path full = fs::canonical(odd);
  (void)one(SessionCommand::with_text(CommandTag::AddDir, full.string()));
  EXPECT_EQ(task_->added_folders, std::vector<fs::path>{full});
  EXPECT_EQ(task_->options.added_folders, std::vector<std::string>{full.string()});
  ASSERT_EQ(records("add_dir").size(), 1u);
  EXPECT_EQ(records("add_dir")[0]["folder"], to_valid_utf8(full.native()));
}

// The pictures sent with a message join those still waiting for it, in order.
TEST_F(WorkerCommands, PiecesForTheNextMessageJoinThoseWaiting) {
  tools::Picture a, b, c;
  a.name = "a.png";
  b.name = "b.png";
  c.name = "c.png";
  pieces_add(*task_, {a});
  pieces_add(*task_, {b, c});
  pieces_add(*task_, {});
  std::vector<std::string> names;
  for (const tools::Picture& p : task_->workspace.pending_pictures) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
}

// The watch page's add act reads nothing the person's permissions hold back:
// an ask or a deny refuses it, naming the file as the project shows it.
TEST_F(WorkerCommands, AnAddFromTheWatchPageFollowsTheReadPermissions) {
  const fs::path project = dir_.path() / "home" / "p";
  fs::create_directories(project / "secret");
  testing::write_file(project / "secret" / "a.txt", "a\n");
  testing::write_file(project / "private.txt", "b\n");
  (void)one(perm(3, "read secret/**"));
  (void)one(perm(4, "read private.txt"));
  agent::runner::tool_runner_install(*task_);  // as the worker gives every task its runner
  const struct {
    const char* text;
    const char* refusal;
  } cases[] = {
      {"@@./secret/a.txt",
       "your permissions ask before reading secret/a.txt (ask read secret/**), so it wasn't added: pin or add it in "
       "the terminal, where you can answer"},
      {" @private.txt ", "a permission refuses reading private.txt (deny read private.txt), so it wasn't added"},
      {"../other/x.txt", "../other/x.txt is outside the project, so it wasn't added"},
  };
  for (const auto& c : cases) {
    SessionCommand act = SessionCommand::with_text(CommandTag::Context, c.text);
    act.byte = 3;
    act.number = 3;
    const std::expected<std::string, std::string> done = window_shaping_act(*task_, act);
    ASSERT_FALSE(done) << c.text;
    EXPECT_EQ(done.error(), c.refusal) << c.text;
  }
  EXPECT_TRUE(task_->added.empty());
}

// A rules file's scope words, and the name an imported file is listed
// under: its own, the importer said by the scope.
TEST(RulesFileScope, WhoseFileAndWhatFor) {
  using K = agent::RulesFileKind;
  const struct {
    K kind;
    std::vector<std::string> globs;
    std::optional<std::string> imported_by;
    bool outside, from_home;
    const char* words;
  } cases[] = {
      {K::ordinary, {}, std::nullopt, false, false, ""},
      {K::ordinary, {}, std::nullopt, false, true, "yours, for every project"},
      {K::personal_local, {}, std::nullopt, false, false, "yours, for this project"},
      {K::scoped, {"src/db/**", "*.sql"}, std::nullopt, false, false, "for src/db/**, *.sql"},
      {K::scoped, {}, std::nullopt, false, false, ""},
      {K::imported, {}, "AGENTS.md", false, false, "imported by AGENTS.md"},
      {K::imported, {}, "AGENTS.md", true, false, "imported by AGENTS.md, from outside the project"},
      {K::imported, {}, "~/.tovrin/AGENTS.md", false, true, "imported by ~/.tovrin/AGENTS.md, yours, for every project"},
  };
  for (const auto& c : cases) {
    agent::RulesFile f;
    f.kind = c.kind;
    f.globs = c.globs;
    f.imported_by = c.imported_by;
    f.outside = c.outside;
    f.from_home = c.from_home;
    EXPECT_EQ(rules_file_scope_words(f), c.words) << c.words;
  }
}

// The rules view: a file read only with the files it names counts as read in
// this task, and with its tokens, while those words are in the conversation;
// an added folder's rules files are listed, unread.
TEST_F(WorkerCommands, TheRulesViewFollowsTheConversationAndTheAddedFolders) {
  agent::RulesFile scoped;
  scoped.name = ".tovrin/rules/db.md";
  scoped.kind = agent::RulesFileKind::scoped;
  scoped.status = agent::RulesFileStatus::scoped;
  scoped.tokens = 1'200;
  agent::RulesFile imported;
  imported.name = "docs/style.md, imported by AGENTS.md";
  imported.kind = agent::RulesFileKind::imported;
  imported.imported_by = "AGENTS.md";
  task_->rules.files = {scoped, imported};
  task_->rules.rules_tokens = 300;
  task_->rules.path_rules_sent[scoped.name] = {"c1", 1'200};
  task_->pieces.push_back(agent::ResultRecord{"read", "c1", "db/schema.sql", 0, 1, false});
  worker_events::RulesFiles in_words = rules_in_use_view(*task_, {});
  ASSERT_EQ(in_words.files.size(), 2u);
  EXPECT_EQ(in_words.files[0].state, "read with a file it names in this task, 1,200 tokens");
  EXPECT_EQ(in_words.files[1].name, "docs/style.md");
  EXPECT_EQ(in_words.files[1].scope, "imported by AGENTS.md");
  EXPECT_EQ(in_words.tokens, 1'500u);
  task_->pieces.back().cleared = true;
  const worker_events::RulesFiles cleared = rules_in_use_view(*task_, {});
  EXPECT_EQ(cleared.files[0].state, "read with a file it names, 1,200 tokens");
  EXPECT_EQ(cleared.tokens, 300u);

  testing::write_file(dir_.path() / "home" / "other" / "AGENTS.md", "Use tabs.\n");
  std::optional<worker_events::RulesFiles> shown;
  for (WorkerEvent& e : events(SessionCommand::with_text(CommandTag::AddDir, "../other")))
    if (auto* r = std::get_if<worker_events::RulesFiles>(&e)) shown = std::move(*r);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->files.size(), 3u);
  EXPECT_EQ(shown->files[2].name, "~/other/AGENTS.md");
  EXPECT_EQ(shown->files[2].state, "not read: in a folder added for this task");
  EXPECT_EQ(shown->tokens, 300u) << "an added folder's rules are not read";
}

TEST_F(WorkerCommands, AFolderRefusedChangesNothing) {
  struct Case {
    std::string typed, notice;
  } cases[] = {
      {"../missing", "../missing wasn't added: ../missing isn't a folder here"},
      {"~", "~ wasn't added: tovrin code won't add your home folder: name the folder in it you mean"},
      {".", ". wasn't added: ~/p is in the project already: tovrin code reads and changes it as it is"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(SessionCommand::with_text(CommandTag::AddDir, c.typed)), c.notice);
  EXPECT_TRUE(records("add_dir").empty());
  EXPECT_TRUE(task_->added_folders.empty());
  EXPECT_FALSE(task_->note);
}

// A change made from the prompt view brings the status and the task's views up
// to date before the view's new picture, whether the change was made or refused.
TEST_F(WorkerCommands, APromptViewChangeSendsTheStatusBeforeTheNewPicture) {
  const struct {
    std::uint8_t change;
    std::string text;
  } cases[] = {
      {5, ""},              // the map off
      {2, "no-such-part"},  // unpinning what isn't pinned
  };
  for (const auto& c : cases) {
    SessionCommand command = SessionCommand::with_text(CommandTag::PromptChange, c.text);
    command.byte = static_cast<std::uint8_t>(0x80 | c.change);
    command.number = 0;
    const std::vector<WorkerEvent> all = events(std::move(command));
    const auto settings = std::find_if(all.begin(), all.end(),
                                       [](const WorkerEvent& e) { return std::holds_alternative<worker_events::Settings>(e); });
    const auto rules = std::find_if(all.begin(), all.end(),
                                    [](const WorkerEvent& e) { return std::holds_alternative<worker_events::RulesFiles>(e); });
    const auto shown = std::find_if(all.begin(), all.end(),
                                    [](const WorkerEvent& e) { return std::holds_alternative<worker_events::ViewUpdate>(e); });
    ASSERT_NE(shown, all.end()) << "change " << int(c.change);
    EXPECT_TRUE(std::get<worker_events::ViewUpdate>(*shown).for_view);
    ASSERT_NE(settings, all.end()) << "change " << int(c.change) << " sent no status";
    EXPECT_LT(settings - all.begin(), shown - all.begin());
    ASSERT_NE(rules, all.end()) << "change " << int(c.change) << " sent no views";
    EXPECT_LT(rules - all.begin(), shown - all.begin());
  }
}

// Making and removing an agent: the lists that show the change go out before
// the answer, so the screen takes the answer against them.
TEST_F(WorkerCommands, AgentListsGoOutBeforeTheAnswerOfAMakeOrARemove) {
  agent::sprout::AgentSpec spec;
  spec.name = "test-writer";
  spec.description = "writes tests";
  spec.instructions = "You write tests.";
  // The answer among the events, and whether the last lists before it name its file.
  const auto answer_after_lists = [](const std::vector<WorkerEvent>& all, bool naming) {
    std::optional<bool> named;
    for (const WorkerEvent& e : all) {
      if (const auto* made = std::get_if<worker_events::AgentMade>(&e)) {
        EXPECT_FALSE(made->failed) << made->text;
        return std::pair{made->text, named == naming};
      }
      if (const auto* lists = std::get_if<worker_events::TaskLists>(&e)) {
        named = false;
        for (const AgentEntry& a : lists->agents) named = *named || a.name == "test-writer";
      }
    }
    return std::pair{std::string(), false};
  };
  SessionCommand keep = SessionCommand::with_text(CommandTag::Agents, agent_spec_text(spec, true));
  keep.byte = static_cast<std::uint8_t>(AgentsForm::Keep);
  const auto [path, made_listed] = answer_after_lists(events(std::move(keep)), true);
  EXPECT_TRUE(made_listed) << path;
  SessionCommand remove = SessionCommand::with_text(CommandTag::Agents, path);
  remove.byte = static_cast<std::uint8_t>(AgentsForm::Remove);
  EXPECT_TRUE(answer_after_lists(events(std::move(remove)), false).second);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
