// The slash-command runner: every command of the table answers, the commands
// that wait for a turn, the old words, the argument checks and the commands
// that change the screen's state or send a command.
#include "cli/session/slash_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/agent/names/names.hpp"
#include "cli/session/input.hpp"
#include "cli/session/slash_table.hpp"
#include "cli/session/worker/memory_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

// In the full screen and in plain lines, idle and while a turn runs, with
// and without words: every command answers, and none says it isn't built.
TEST(SlashRunner, EveryCommandOfTheTableAnswers) {
  for (const SlashCommand& row : slash_command_table()) {
    for (int form = 0; form < 8; ++form) {
      const bool running = form & 1, full_screen = form & 2;
      const std::string line = form & 4 ? row.name + " 2" : row.name;
      SCOPED_TRACE(line + (running ? " while a turn runs" : "") + (full_screen ? " in the full screen" : " in plain lines"));
      SessionReplay s;
      s.state.full_screen = full_screen;
      if (running) s.state.turn_state = TurnStage::Running;
      s.line(line);
      const tovrin::testing::ReplayOut out = s.take();
      EXPECT_TRUE(!out.notices.empty() || !out.outbox.empty() || out.quit || !out.lines.empty());
      for (const std::string& n : out.notices) EXPECT_EQ(n.find("not in this build yet"), std::string::npos) << n;
      for (const std::string& l : out.lines) EXPECT_EQ(l.find("not in this build yet"), std::string::npos) << l;
      // Nothing but /init's own message goes to the model.
      for (const SessionCommand& c : out.outbox) {
        if (c.tag == CommandTag::Message || c.tag == CommandTag::QueueMessage) {
          EXPECT_EQ(row.name, "/init");
        }
      }
    }
  }
}

// A word no built-in command has finds a skill or a plugin command as the
// extension set knows them: by its whole name after any number of "/", a
// plugin's skill by its bare name when that finds it alone; the skill found
// goes with the line by its whole name, and a name two of them share is
// looked for again by the worker.
TEST(SlashRunner, SkillsAndPluginCommandsFoundByTheTypedWord) {
  const struct {
    const char* line;
    bool running;
    CommandTag tag;      // Nothing: nothing sent
    const char* detail;  // the skill sent with a RunSkill
    const char* notice;
  } cases[] = {
      {"//deploy x", false, CommandTag::RunSkill, "deploy", ""},
      {"/lint src", false, CommandTag::RunSkill, "tools:lint", ""},
      {"/tools:lint", false, CommandTag::RunSkill, "tools:lint", ""},
      {"/fmt", false, CommandTag::FindCommand, "", "looking for /fmt among your skills and plugins"},
      {"/ops:fmt now", false, CommandTag::RunPluginCommand, "", ""},
      {"/ship", false, CommandTag::RunPluginCommand, "", ""},
      {"//deploy x", true, CommandTag::Nothing, "", "//deploy waits for tovrin code to finish: esc stops it"},
      {"/ship", true, CommandTag::Nothing, "", "/ship waits for tovrin code to finish: esc stops it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionReplay s;
    s.state.extensions.skills = {{"deploy", "d", "yours"}, {"tools:lint", "d", "the plugin tools's"},
                                 {"tools:fmt", "d", "the plugin tools's"}};
    s.state.extensions.commands = {{"ops", "fmt", std::nullopt, std::nullopt}, {"ops", "ship", std::nullopt, std::nullopt}};
    if (c.running) s.state.turn_state = TurnStage::Running;
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    EXPECT_EQ(out.notices, *c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
    if (c.tag == CommandTag::Nothing) {
      EXPECT_TRUE(out.outbox.empty());
      continue;
    }
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, c.tag);
    EXPECT_EQ(out.outbox[0].detail, c.detail);
    if (c.tag == CommandTag::RunPluginCommand) {
      // The command's run is the work, the line the person's message; the line
      // is in the earlier inputs once.
      EXPECT_EQ(s.state.turn_state, TurnStage::Running);
      EXPECT_EQ(s.state.input_history, std::vector<std::string>{c.line});
    }
  }
}

TEST(SlashRunner, WordsArgumentsAndTheTurnRule) {
  const struct {
    const char* line;
    bool running;
    const char* notice;  // "" for none
    std::vector<CommandTag> sent;  // the outbox's tags
  } cases[] = {
      {"/mode fast", false, "the modes are plan, ask and go", {}},
      {"/mode plan", false, "plan mode", {CommandTag::SetMode}},
      {"/mode ask-first now", false, "ask first", {CommandTag::SetMode}},
      // The command word and its argument words end at any white space.
      {"/mode\u00a0plan", false, "plan mode", {CommandTag::SetMode}},
      {"/mode\u3000fast", false, "the modes are plan, ask and go", {}},
      {"/undo\u2003anyway", false, "", {CommandTag::Undo}},
      // A word no command has is looked for among the skills and plugins read again.
      {"/mode", false, "looking for /mode among your skills and plugins", {CommandTag::FindCommand}},
      {"/Help", false, "looking for /Help among your skills and plugins", {CommandTag::FindCommand}},
      {"/nosuch", true, "there's no /nosuch: type / to see the commands; /skills and /plugins list yours", {}},
      // PLUGIN:COMMAND goes to the worker, which knows the plugins and their pins.
      {"/a:b", false, "", {CommandTag::RunPluginCommand}},
      // Any number of leading "/" count as one.
      {"//a:b", false, "", {CommandTag::RunPluginCommand}},
      {"//a:", false, "there's no //a:: type / to see the commands", {}},
      {"/a:b words", true, "/a:b waits for tovrin code to finish: esc stops it", {}},
      {"/a:", false, "there's no /a:: type / to see the commands", {}},
      {"/plugins", true, "", {CommandTag::Plugins}},
      {"/ask", true, "ask first from the next step", {CommandTag::SetMode}},
      {"/stop", false, "nothing to stop", {}},
      {"/stop", true, "", {CommandTag::Stop}},
      {"/undo anyway", false, "", {CommandTag::Undo}},
      {"/redo", false, "", {CommandTag::Redo}},
      {"/new", false, "", {CommandTag::NewTask}},
      {"/new", true, "/new after this turn: esc stops it", {}},
      {"/resume 3", false, "", {CommandTag::Resume}},
      {"/resume log in", false, "", {CommandTag::ResumeNamed}},
      {"/undo", true, "/undo after this turn: esc stops it", {}},
      {"/compact keep the tests", true, "/compact after this turn: esc stops it", {}},
      {"/diff", true, "", {CommandTag::Diff}},
      // /keep waits for the turn here; an export asked for during one is the worker's to answer.
      {"/keep", true, "/keep after this turn: esc stops it", {}},
      {"/export html", true, "", {CommandTag::Export}},
      {"/resume 0", false, "/resume N, with the task's number from /resume, or a part of its name", {}},
      {"/resume 0", true, "/resume after this turn: esc stops it", {}},
      {"/resume", true, "", {CommandTag::Resume}},
      {"/rewind x", false, "/rewind N, with the message's number from /rewind", {}},
      {"/rewind 0", false, "/rewind N, with the message's number from /rewind", {}},
      {"/rewind 18446744073709551616", false, "/rewind N, with the message's number from /rewind", {}},
      // Going back asks its questions on the screen first; nothing goes yet.
      {"/rewind 2", false, "", {}},
      {"/rewind 2", true, "/rewind after this turn: esc stops it", {}},
      {"/rewind", false, "", {CommandTag::Rewind}},
      {"/try", false, "", {CommandTag::Attempt}},
      {"/try 2", false, "", {CommandTag::Attempt}},
      {"/try keep 2 anyway", false, "", {CommandTag::Attempt}},
      {"/try keep neither", false, "", {CommandTag::Attempt}},
      {"/try 2", true, "/try after this turn: esc stops it", {}},
      {"/try 3", false, "/try runs your last message again; /try 2 runs two attempts at it at once", {}},
      {"/try keep", false, "/try runs your last message again; /try 2 runs two attempts at it at once", {}},
      {"/try keep 3", false, "/try keep 1, /try keep 2 or /try keep none", {}},
      {"/attempts", false, "", {CommandTag::Attempt}},
      {"/attempts +4", false, "", {CommandTag::Attempt}},
      {"/attempts 0", false, "/attempts N, with the attempt's number from /attempts", {}},
      {"/attempts x", false, "/attempts N, with the attempt's number from /attempts", {}},
      {"/attempts 4294967296", false, "/attempts N, with the attempt's number from /attempts", {}},
      {"/attempts 1 2", false, "/attempts lists them; /attempts N goes back to one", {}},
      {"/fork", false, "", {CommandTag::Attempt}},
      {"/fork now", false, "/fork takes no words: it forks the task as it is; Esc Esc goes back to a message, and "
                           "can fork from there", {}},
      {"/branch", false, "", {CommandTag::Attempt}},
      {"/branch 2", true, "/branch after this turn: esc stops it", {}},
      {"/name", false, "a task is named from your first message; /name NEW names it now", {}},
      {"/name    ", false, "a task is named from your first message; /name NEW names it now", {}},
      {"/name \"add a retry\"", false, "this task is \u201cadd a retry\u201d now", {CommandTag::Rename}},
      {"/name   fix   the\tuploader ", true, "this task is \u201cfix the uploader\u201d now", {CommandTag::Rename}},
      // The name is made as the worker records it: outer marks dropped one by one,
      // and words without a letter or a digit are no name.
      {"/name \"fix", false, "this task is \u201cfix\u201d now", {CommandTag::Rename}},
      {"/name `add a retry`", false, "this task is \u201cadd a retry\u201d now", {CommandTag::Rename}},
      {"/name ...", false, "a name needs words: /name add a retry to the uploader", {}},
      {"/name \"\"", false, "a name needs words: /name add a retry to the uploader", {}},
      {"/mcp signin", false, "/mcp signin NAME, with a server's name from /mcp", {}},
      {"/mcp signout lab", true, "/mcp signout once tovrin code is done: esc stops it", {}},
      {"/trust yes", false, "", {CommandTag::TrustAnswer}},
      {"/trust maybe", false, "", {CommandTag::TrustAnswer}},
      {"/mcp list", false, "", {CommandTag::McpServers}},
      {"/tree", false, "", {CommandTag::OpenTree}},
      {"/status", true, "", {CommandTag::Status}},
      {"/doctor", false, "checking this computer, as tovrin doctor does", {CommandTag::Doctor}},
      {"/agents", false, "", {CommandTag::OpenAgents}},
      {"/mcp__lab__review 12", false, "getting /mcp__lab__review from the MCP server lab", {CommandTag::Mcp}},
      {"/mcp__lab__review", true, "/mcp__lab__review once tovrin code is done: esc stops it", {}},
      {"/mcp__lab__", false, "/mcp__SERVER__PROMPT runs a server's prompt, as /mcp__github__review 123", {}},
      {"/mcp____review", false, "/mcp__SERVER__PROMPT runs a server's prompt, as /mcp__github__review 123", {}},
      {"/init", true, "/init after this turn: esc stops it", {}},
      // Places, credits, permissions and folders go to their own commands.
      {"/model coder-large", false, "", {CommandTag::Model}},
      {"/group family", false, "", {CommandTag::Group}},
      {"/model coder-large", true, "/model after this turn: esc stops it", {}},
      {"/grove family", true, "/grove after this turn: esc stops it", {}},
      {"/public yes", true, "/public after this turn: esc stops it", {}},
      {"/budget 0", false, "/budget takes credits, as /budget 10", {}},
      {"/permissions deny edit src/gen/**", false, "", {CommandTag::Permissions}},
      {"/add-dir ../other", false, "", {CommandTag::AddDir}},
      {"/model add", false, "/model add ADDRESS adds your server, with --window N and --key-env NAME when it needs them: "
                            "/model add http://192.168.1.20:8080/v1", {}},
      {"/model   add  192.168.1.20:8000 --window 4096", false, "", {CommandTag::AddServer}},
      {"/model allow", false, "/model allow NAME allows your server by its name, as /model lists it", {}},
      {"/connect", true, "/connect PROVIDER takes its key, pasted where it isn't shown: anthropic, openai, google, "
                         "openrouter, deepseek, groq, mistral or xai; /model then lists its models", {}},
      {"/connect OpenAI sk-0123456789", true, "", {CommandTag::ConnectKey}},
      {"/disconnect", false, "/disconnect PROVIDER takes away the key kept for it", {}},
      {"/disconnect Groq", false, "", {CommandTag::Disconnect}},
      {"/think medium", true, "thinking medium from the next step", {CommandTag::SetThinking}},
      {"/think", false, "thinking is low, medium or high", {}},
      {"/think High", false, "thinking is low, medium or high", {}},
      {"/thinking brief", false, "thinking low from the next step", {CommandTag::SetThinking}},
      {"/colours day", false, "colours: day from now on; tovrin config set colours day keeps them", {CommandTag::SetColours}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionReplay s;
    s.state.sandbox_available = true;
    if (c.running) s.state.turn_state = TurnStage::Running;
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    if (*c.notice == '\0') EXPECT_TRUE(out.notices.empty()) << out.notices.front();
    else {
      ASSERT_EQ(out.notices.size(), 1u);
      EXPECT_EQ(out.notices[0], c.notice);
    }
    std::vector<CommandTag> tags;
    for (const SessionCommand& command : out.outbox) tags.push_back(command.tag);
    EXPECT_EQ(tags, c.sent);
  }
}

// The commands whose work the screen shows as the session's until the worker
// ends it: a helper of the person's own and a sign-in; with nothing to do, or
// while a turn runs, a notice and nothing sent.
TEST(SlashRunner, AHelperAndASignInAreTheSessionsWork) {
  const struct {
    const char* line;
    bool running;
    const char* notice;  // "" for none
    std::optional<CommandTag> sent;
    const char* live;  // "" when no work starts
  } cases[] = {
      {"/helper", false,
       "/helper JOB gives a helper a job of looking; /helper KIND JOB one of your kinds, which /helpers lists", {}, ""},
      {"/helper   ", false,
       "/helper JOB gives a helper a job of looking; /helper KIND JOB one of your kinds, which /helpers lists", {}, ""},
      {"/helper look at a.txt", true, "/helper waits for tovrin code to finish: esc stops it", {}, ""},
      {"/helper look at a.txt", false, "", CommandTag::Helper, "a helper of yours at work"},
      {"/mcp signin lab", false, "", CommandTag::Mcp, "waiting for you to sign in to lab, in your browser"},
      {"/mcp signout lab", false, "", CommandTag::Mcp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionReplay s;
    if (c.running) s.state.turn_state = TurnStage::Running;
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    if (*c.notice == '\0') EXPECT_TRUE(out.notices.empty());
    else EXPECT_EQ(out.notices, std::vector<std::string>{c.notice});
    if (c.sent) {
      ASSERT_EQ(out.outbox.size(), 1u);
      EXPECT_EQ(out.outbox[0].tag, *c.sent);
    } else {
      EXPECT_TRUE(out.outbox.empty());
    }
    if (*c.live != '\0') {
      EXPECT_EQ(s.state.turn_state, TurnStage::Running);
      EXPECT_EQ(s.state.live_word, c.live);
    } else if (!c.running) {
      EXPECT_NE(s.state.turn_state, TurnStage::Running);
    }
  }
}

TEST(SlashRunner, OldWordsLeaveANoteAndGoOnAsTheNewOnes) {
  SessionReplay s;
  s.line("/thinking long");
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("now /think: /thinking works until the next version"), std::string::npos);
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0], "thinking high from the next step");
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::SetThinking);
  EXPECT_EQ(out.outbox[0].text, "high");
  EXPECT_EQ(s.state.thinking_level, "high");
  // /clear is the old word for /new.
  s.line("/clear");
  out = s.take();
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines[0].find("now /new: /clear works until the next version"), std::string::npos);
  // /notes is the old word for /rules' editing of the agents file: the note, then the editor.
  s.line("/notes");
  out = s.take();
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines[0].find("now /rules: /notes works until the next version"), std::string::npos) << out.lines[0];
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::EditAgentsFile);
  // /exit and /keys are the same commands, without a note.
  s.line("/keys");
  out = s.take();
  EXPECT_TRUE(out.notices.empty());
  EXPECT_FALSE(out.lines.empty());
  for (const std::string& l : out.lines) EXPECT_EQ(l.find("works until the next version"), std::string::npos);
  s.line("/exit");
  EXPECT_TRUE(s.take().quit);
}

// The memory commands: the forms the worker takes, the usage of each, and the
// words with no memory form looked for among the skills and plugins.
TEST(SlashRunner, MemoryCommandsSendTheirFormOrSayTheirUsage) {
  const struct {
    const char* line;
    bool running;
    const char* notice;  // "" for none
    std::optional<MemoryForm> form;  // the Memory command sent, if any
    std::uint64_t number;
    const char* text;
    const char* live;  // the live status the command starts; "" for none
  } cases[] = {
      {"/memory", false, "", MemoryForm::list, 0, "", ""},
      {"/memory keep 3", false, "", MemoryForm::keep, 3, "", ""},
      {"/memory forget +2 now", true, "", MemoryForm::forget, 2, "", ""},
      {"/memory keep", false, "/memory keep N, with the memory's number", std::nullopt, 0, "", ""},
      {"/memory forget x", false, "/memory forget N, with the memory's number", std::nullopt, 0, "", ""},
      {"/remember \"use pnpm\"", false, "", MemoryForm::remember, 0, "use pnpm", ""},
      {"/remember   never push to main  ", true, "", MemoryForm::remember, 0, "never push to main", ""},
      {"/remember \"\"say \"it\" twice\"\"", false, "", MemoryForm::remember, 0, "say \"it\" twice", ""},
      {"/remember", false, "/remember says what to keep, as /remember use pnpm", std::nullopt, 0, "", ""},
      {"/remember \" \"", false, "/remember says what to keep, as /remember use pnpm", std::nullopt, 0, "", ""},
      {"/promote 4", false, "", MemoryForm::promote, 4, "", "promoting memory 4"},
      {"/promote four", false, "/promote N, with the memory's number from /memory", std::nullopt, 0, "", ""},
      {"/promote 4", true, "/promote after this turn: esc stops it", std::nullopt, 0, "", ""},
      {"/learn", false, "", MemoryForm::learn, 0, "", "learning from this task"},
      {"/learn", true, "/learn after this turn: esc stops it", std::nullopt, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionReplay s;
    if (c.running) s.state.turn_state = TurnStage::Running;
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    if (*c.notice == '\0') EXPECT_TRUE(out.notices.empty()) << out.notices.front();
    else EXPECT_EQ(out.notices, std::vector<std::string>{c.notice});
    if (!c.form) {
      EXPECT_TRUE(out.outbox.empty());
      continue;
    }
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Memory);
    EXPECT_EQ(out.outbox[0].byte, static_cast<std::uint8_t>(*c.form));
    EXPECT_EQ(out.outbox[0].number.value_or(0), c.number);
    EXPECT_EQ(out.outbox[0].text, c.text);
    if (*c.live != '\0') {
      EXPECT_EQ(s.state.live_word, c.live);
      EXPECT_EQ(s.state.turn_state, TurnStage::Running);
    }
  }
  // Another word after /memory, and /promote alone, may be a skill's or a
  // plugin's command: the worker looks for them.
  for (const char* line : {"/memory frobnicate", "/memory list", "/promote"}) {
    SCOPED_TRACE(line);
    SessionReplay s;
    s.line(line);
    const tovrin::testing::ReplayOut out = s.take();
    const std::string word = std::string(line).substr(0, std::string(line).find(' '));
    EXPECT_EQ(out.notices, std::vector<std::string>{"looking for " + word + " among your skills and plugins"});
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, CommandTag::FindCommand);
    EXPECT_EQ(out.outbox[0].text, line);
  }
}

TEST(SlashRunner, ConnectSendsTheProviderInLowerCaseAndTheKeyApart) {
  SessionReplay s;
  const std::optional<SessionCommand> c = slash_command_run(s.state, "/connect  OpenAI   sk-0123456789 ", 5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->text, "openai");
  EXPECT_EQ(c->key, "sk-0123456789");
  const std::optional<SessionCommand> d = slash_command_run(s.state, "/model add 192.168.1.20:8000   --window 4096", 5);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text, "192.168.1.20:8000   --window 4096");
}

TEST(SlashRunner, NameAndInitChangeTheTask) {
  SessionReplay s;
  // The worker makes the recorded name from the words it is sent; the screen
  // shows the same name: line ends become one blank, a long name is cut at a
  // space within 60 characters, and a cut after a quoted word keeps its quote.
  const struct {
    const char* line;
    const char* name;
  } names[] = {
      {"/name alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron",
       "alpha beta gamma delta epsilon zeta eta theta iota kappa"},
      {"/name the cache the parser keeps has what it read in \u201cfast\u201d everywhere",
       "the cache the parser keeps has what it read in \u201cfast\u201d"},
      {"/name add\nretries", "add retries"},
  };
  for (const auto& c : names) {
    const std::optional<SessionCommand> sent = slash_command_run(s.state, c.line, 5);
    ASSERT_TRUE(sent) << c.line;
    EXPECT_EQ(s.state.task_name, c.name) << c.line;
    EXPECT_EQ(agent::text_one_line(sent->text), c.name) << c.line;
  }
  s.take();
  s.line("/name");
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"this task is \u201cadd retries\u201d; /name NEW renames it"});
  // /init asks the worker for the project's overview, with its message.
  s.line("/init");
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Memory);
  EXPECT_EQ(out.outbox[0].byte, static_cast<std::uint8_t>(MemoryForm::init));
  const std::string message = out.outbox[0].text;
  EXPECT_TRUE(message.starts_with("Look through this project and draft an AGENTS.md at its root"));
  // The worker's answer: the overview shows, and the message goes with the survey as the person's.
  const std::string survey = init_message_with_survey(message, {{"RULES", "nothing written down yet"}, {"TASKS", "no tasks here yet"}});
  EXPECT_EQ(survey.substr(message.size()),
            "\n\nWhat tovrin code keeps about this project now (its rules files, skills, memories and tasks):\n"
            "RULES: nothing written down yet\nTASKS: no tasks here yet\n");
  s.state.project_folder = "/work/proj";
  s.event(worker_events::MessageToSend{survey, message, {{"RULES", "nothing written down yet"}}});
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Message);
  EXPECT_EQ(out.outbox[0].text, survey);
  EXPECT_EQ(s.state.turn_state, TurnStage::Running);
  ASSERT_GE(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], " TREE  proj");  // the card headed by the folder's name
  EXPECT_EQ(out.lines[1], "       \u2514\u2500 RULES  nothing written down yet");
  // The earlier inputs keep "/init" and then the message as the person reads it.
  ASSERT_GE(s.state.input_history.size(), 2u);
  EXPECT_EQ(s.state.input_history[s.state.input_history.size() - 2], "/init");
  EXPECT_EQ(s.state.input_history.back(), message);
}

// /words shows the glossary the launcher gave, its definitions apart from the
// words they define, and sends nothing.
TEST(SlashRunner, WordsShowsTheGlossaryAndSendsNothing) {
  SessionReplay s;
  s.state.pages.glossary = {"The words tovrin uses, one meaning each:", "  credits  what AI on tovrin costs"};
  s.line("/words");
  tovrin::testing::ReplayOut out = s.take();
  EXPECT_TRUE(out.notices.empty());
  EXPECT_TRUE(out.outbox.empty());
  EXPECT_EQ(out.lines, (std::vector<std::string>{" WORDS", "       The words tovrin uses, one meaning each:",
                                                 "       credits  what AI on tovrin costs"}));
}

TEST(SlashRunner, SmallParsers) {
  EXPECT_EQ(mode_from_word("go-ahead"), 2);
  EXPECT_EQ(mode_from_word("ask-first"), 1);
  EXPECT_EQ(mode_from_word("Plan"), std::nullopt);
  EXPECT_EQ(slash_number("+7"), 7u);
  EXPECT_EQ(slash_number("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-1", "1x", "18446744073709551616"}) EXPECT_EQ(slash_number(bad), std::nullopt) << bad;
}

// The words a skill is given: after the command word's first white space of
// any kind (a no-break or an ideographic space too), trimmed at both ends.
TEST(SlashRunner, SkillArgumentsAreTheWordsAfterTheCommandWord) {
  struct Case {
    const char* line;
    const char* arguments;
  };
  const Case cases[] = {
      {"/review", ""},
      {"  /review  ", ""},
      {"/review src/main.rs", "src/main.rs"},
      {"/review   two  words  ", "two  words"},
      {"/review\tsrc/a.rs\n", "src/a.rs"},
      {"/review\u00a0src/a.rs", "src/a.rs"},
      {"/review\u3000\u3000x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(slash_argument_text(c.line), c.arguments) << c.line;
}

TEST(SlashRunner, WatchStartsThePageWhereTheScreenHasOne) {
  SessionReplay none;
  none.line("/watch");
  EXPECT_EQ(none.take().notices, std::vector<std::string>{"/watch needs tovrin code's own screen; tovrin code --watch starts it"});

  SessionReplay failing;
  failing.state.watch_page = [] { return Result<std::string>(fail(Error("binding").context("no port"))); };
  failing.line("/watch");
  EXPECT_EQ(failing.take().notices, std::vector<std::string>{"/watch couldn't start: no port: binding"});
  EXPECT_FALSE(failing.state.watch_open);

  SessionReplay started;
  int calls = 0;
  started.state.watch_page = [&] {
    ++calls;
    return Result<std::string>("http://127.0.0.1:4000/t/k/");
  };
  started.line("/watch");
  const tovrin::testing::ReplayOut out = started.take();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(started.state.watch_open);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines.back().find("watching in your browser, on this computer only: http://127.0.0.1:4000/t/k/"),
            std::string::npos)
      << out.lines.back();
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

// /context shows the report at once from what the screen was told, idle and
// while a turn runs: the window and points of the last status, the step the
// turn said it read, the rules and cache the worker listed; the worker is
// still asked for the numbered parts. A task opened since reads its own last
// step, or none.
TEST(SlashRunner, ContextShowsTheReportAtOnceFromTheScreensState) {
  const struct {
    bool running;
    bool reopened;  // a task was opened after the step (one with no step of its own)
    const char* step_line;  // "" for none
  } cases[] = {
      {false, false, "step 3 read: tovrin code's 1,000 \u00b7 results 9,000"},
      {true, false, "step 3 read: tovrin code's 1,000 \u00b7 results 9,000"},
      {true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running ? "while a turn runs" : "idle") + (c.reopened ? ", another task opened" : ""));
    SessionReplay s;
    StatusFacts facts;
    facts.window = 32768;
    facts.next_request = 1200;
    facts.limits.piece_limit = 14000;
    facts.limits.piece_half = 7000;
    facts.limits.compact_point = 20000;
    s.event(worker_events::Settings{facts});
    worker_events::RulesFiles rules;
    rules.counted = std::pair<std::uint64_t, bool>{1600, true};
    s.event(std::move(rules));
    s.event(worker_events::TaskCounts{8000, 2000, 3, 2});
    if (c.running) s.state.turn_state = TurnStage::Running;
    s.turn(agent::events::Context{3, 30000, 10500, {{"tools", "", 1000, {}, {}}, {"result", "a.txt", 9000, 2, {}}}});
    if (c.reopened) s.event(worker_events::TaskOpened{"", "t2", std::nullopt});
    s.take();
    s.line("/context");
    const tovrin::testing::ReplayOut out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Context);
    EXPECT_EQ(out.outbox[0].byte, 0);
    const auto* card = std::get_if<InfoSheet>(&s.state.transcript.back());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->label, "CONTEXT");
    // The prompt's size is the one the step said it sends, newer than the status.
    EXPECT_EQ(card->text, "the next prompt is about 10,500 tokens, of the 32,768 the model can hold");
    std::vector<std::string> texts;
    for (const auto& [text, quiet] : card->lines) texts.push_back(text);
    EXPECT_EQ(texts.front().find("a step normally reads at most 14,000"), 0u) << texts.front();
    const bool stepped = std::ranges::find(texts, std::string(c.step_line)) != texts.end();
    EXPECT_EQ(stepped, *c.step_line != '\0');
    bool rules_advice = false, results_advice = false;
    for (const std::string& t : texts) {
      rules_advice = rules_advice || t.starts_with("the rules files take 1,600 of their 2,000 tokens, and some were cut");
      results_advice = results_advice || t.starts_with("results of earlier steps take 90%");
    }
    EXPECT_TRUE(rules_advice);
    EXPECT_EQ(results_advice, !c.reopened);
    EXPECT_EQ(texts.back(), "the computer answering reused 25% of what the last 2 steps read from its cache: 2,000 of "
                            "8,000 tokens, by its own count");
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
