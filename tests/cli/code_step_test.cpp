// One step of tovrin code --run as a person meets it, against the model
// stand-in: a running command's lines as they come, the pictures the read tool
// opens going to the model (or the question before they go), the model's
// limits on a server's window, and a stop during the wait before a step is
// tried again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <regex>

#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using code_project::events_of_type;
using code_project::json_lines;
using code_project::notes_of;
using code_project::request;
using code_project::task_done;

// A GET /props answer of a llama.cpp-like server: its window and whether its model sees pictures.
json server_props_route(std::optional<std::uint32_t> window, bool vision) {
  json props = json::object();
  if (window) props["default_generation_settings"] = {{"n_ctx", *window}};
  props["modalities"] = {{"vision", vision}};
  return json::array({{{"method", "GET"},
                       {"path", "/props"},
                       {"answers", json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                 {"body", props.dump()}}})}}});
}

// A PNG of the size, its pixel data stored uncompressed, so its bytes are about 3 × width × height.
void write_stored_png(const fs::path& path, int width, int height) {
  RunOptions o;
  o.args = {"-c",
            "import struct,sys,zlib\n"
            "w,h=int(sys.argv[2]),int(sys.argv[3])\n"
            "raw=b''.join(b'\\x00'+bytes([(x*7+y)%256 for x in range(w*3)]) for y in range(h))\n"
            "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
            "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
            "+chunk(b'IDAT',zlib.compress(raw,0))+chunk(b'IEND',b'')\n"
            "open(sys.argv[1],'wb').write(png)\n",
            path.string(), std::to_string(width), std::to_string(height)};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  RunResult r = run("/usr/bin/python3", o);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The picture parts of a request's messages, as (the message's first text, the data address's start).
std::vector<std::string> image_addresses(const json& body) {
  std::vector<std::string> out;
  for (const json& m : body.value("messages", json::array())) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const json& part : m["content"])
      if (part.value("type", "") == "image_url") out.push_back(part["image_url"].value("url", ""));
  }
  return out;
}

// The text parts of a request's messages whose content is a list of parts.
std::vector<std::string> part_texts(const json& body) {
  std::vector<std::string> out;
  for (const json& m : body.value("messages", json::array())) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const json& part : m["content"])
      if (part.value("type", "") == "text") out.push_back(part.value("text", ""));
  }
  return out;
}

TEST(CodeStep, ARunningCommandsLinesComeOneByOneBeforeItsRanLine) {
  CodeProject p;
  const std::string loop = "for i in 1 2 3; do echo $i; sleep 1; done";
  ModelStandIn model({model_step::tool_call("c1", "run", json{{"command", loop}}.dump()),
                      model_step::tool_call("c2", "run",
                                            json{{"command", "printf 'a\\033[31mred\\033[0m\\007!\\n'"}}.dump()),
                      model_step::text("ok")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<json> events = json_lines(r.out);
  // The order of the first command's events: its call, its three lines as they came, then its end.
  std::vector<std::string> seen;
  for (const json& e : events) {
    const std::string type = e.value("type", "");
    if (type == "output" && e.value("command", "") == loop) seen.push_back("output " + e.value("line", ""));
    if ((type == "ran" || type == "tool_call") && (e.value("command", "") == loop || type == "tool_call"))
      seen.push_back(type);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"tool_call", "output 1", "output 2", "output 3", "ran", "tool_call"}))
      << r.out;
  // A line loses its escape sequences and control characters before it goes to the host.
  bool cleaned = false;
  for (const json& e : events_of_type(events, "output"))
    if (e.value("command", "") != loop) cleaned = e.value("line", "") == "ared!";
  EXPECT_TRUE(cleaned) << r.out;

  // Plain lines keep to the progress lines: the command's own lines are the
  // JSON events' only, and standard error has its end.
  ModelStandIn again({model_step::tool_call("c1", "run", json{{"command", loop}}.dump()), model_step::text("ok")},
                     {"scripted"});
  RunResult plain = p.go(again, "go", "--plain");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("\n    1\n"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("  ran: " + loop), std::string::npos) << plain.err;
}

TEST(CodeStep, APictureReadGoesWithTheNextRequestOnlyWithTheYesItNeeds) {
  struct Case {
    bool send_pictures;
    int status;
    std::string outcome;
  };
  for (const Case& c : {Case{true, 0, "done"}, Case{false, 3, "needs_yes"}}) {
    SCOPED_TRACE(c.send_pictures);
    CodeProject p;
    write_stored_png(p.folder() / "p.png", 64, 48);
    ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"p.png"})"), model_step::text("I see it.")},
                       {"stub"}, server_props_route(std::nullopt, true));
    std::vector<std::string> args = {"--json"};
    if (c.send_pictures) args.push_back("--send-pictures");
    args.insert(args.end(), {"--run", "look at the picture"});
    RunResult r = p.code(model, args);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    EXPECT_EQ(task_done(r.out).value("outcome", ""), c.outcome) << r.out;
    const std::vector<json> events = json_lines(r.out);
    // The read tells the model the picture follows this step's results.
    const json first = request(model, 0);
    const std::vector<std::string> results = code_project::tool_results(model);
    const std::string read_result = results.empty() ? "" : results[0];
    if (c.send_pictures) {
      ASSERT_EQ(model.chat_bodies().size(), 2u);
      const json next = request(model, 1);
      const std::vector<std::string> images = image_addresses(next);
      ASSERT_EQ(images.size(), 1u) << next.dump().substr(0, 2000);
      EXPECT_TRUE(images[0].starts_with("data:image/png;base64,iVBORw0KGgo")) << images[0].substr(0, 60);
      EXPECT_EQ(part_texts(next), (std::vector<std::string>{"(What read opened at step 1, as pictures:)",
                                                             "(Picture 1: p.png, 64\u00d748.)"}));
      EXPECT_NE(read_result.find("it follows this step's results, for you to look at"), std::string::npos)
          << read_result;
      EXPECT_TRUE(events_of_type(events, "question").empty()) << r.out;
    } else {
      EXPECT_EQ(model.chat_bodies().size(), 1u);
      const std::vector<json> asked = events_of_type(events, "question");
      ASSERT_EQ(asked.size(), 1u) << r.out;
      EXPECT_EQ(asked[0].value("tool", ""), "pictures");
      EXPECT_EQ(asked[0].value("what", ""),
                "send a picture, p.png, to your server \u00b7 127.0.0.1:" + std::to_string(model.port()));
      const std::vector<std::string> notes = notes_of(events);
      ASSERT_FALSE(notes.empty());
      EXPECT_NE(notes.back().find(". Nobody is here to say yes; tovrin code --send-pictures sends them without asking"),
                std::string::npos)
          << notes.back();
    }
    // The read tool's description tells a model that sees pictures what comes back.
    bool sentence = false;
    for (const json& tool : first.value("tools", json::array()))
      if (tool["function"].value("name", "") == "read")
        sentence = tool["function"].value("description", "").ends_with(
            " A PNG, JPEG, WebP or GIF comes back as a picture to look at.");
    EXPECT_TRUE(sentence);
  }
}

TEST(CodeStep, AModelThatReadsTextOnlyIsToldSoAndNothingIsAsked) {
  CodeProject p;
  write_stored_png(p.folder() / "p.png", 64, 48);
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"p.png"})"), model_step::text("No picture.")},
                     {"stub"}, server_props_route(std::nullopt, false));
  RunResult r = p.code(model, {"--json", "--run", "look at the picture"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_EQ(model.chat_bodies().size(), 2u);
  EXPECT_TRUE(image_addresses(request(model, 1)).empty());
  const std::vector<std::string> results = code_project::tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("p.png is a picture (PNG, 64×48), and you read text only"), std::string::npos)
      << results[0];
  EXPECT_TRUE(events_of_type(json_lines(r.out), "question").empty());
  for (const json& tool : request(model, 0).value("tools", json::array()))
    if (tool["function"].value("name", "") == "read") {
      EXPECT_EQ(tool["function"].value("description", "").find("comes back as a picture"), std::string::npos);
    }
}

TEST(CodeStep, PicturesOfEarlierStepsNeverKeepALaterOneFromBeingRead) {
  // Each picture's data address is about 1.7 MB: two fit no request together.
  CodeProject p;
  write_stored_png(p.folder() / "a.png", 800, 550);
  write_stored_png(p.folder() / "b.png", 800, 550);
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"a.png"})"),
                      model_step::tool_call("c2", "read", R"({"path":"b.png"})"), model_step::text("Both seen.")},
                     {"stub"}, server_props_route(std::nullopt, true));
  RunResult r = p.code(model, {"--json", "--send-pictures", "--run", "compare a.png and b.png"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_EQ(model.chat_bodies().size(), 3u);
  // The second step's read opened its picture: the first step's had gone with its own request.
  const std::vector<std::string> results = code_project::tool_results(model);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].find("b.png is a picture (PNG, 800\u00d7550"), std::string::npos) << results[1];
  EXPECT_NE(results[1].find("it follows this step's results"), std::string::npos) << results[1];
  EXPECT_EQ(image_addresses(request(model, 1)).size(), 1u);
  // Before the third step the older picture leaves what the model reads, and the person is told.
  const json third = request(model, 2);
  EXPECT_EQ(image_addresses(third).size(), 1u);
  const std::vector<std::string> texts = part_texts(third);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "(picture 1, a.png, taken out: the request can hold only so many pictures; attach it again to "
                      "look at it)"),
            texts.end());
  const std::vector<std::string> notes = notes_of(json_lines(r.out));
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "picture 1 (a.png) left what the model reads, to keep the request small enough for the engine"),
            notes.end())
      << r.out;
}

TEST(CodeStep, TheServersWindowGivesTheModelsLimits) {
  // The margin is a 32nd of the window (at least 1,024 tokens), the answer a quarter.
  struct Case {
    std::uint32_t window;
    std::uint64_t answer;
    std::uint64_t room;  // the window less the margin and the answer
  };
  for (const Case& c : {Case{8192, 2048, 5120}, Case{16384, 4096, 11264}, Case{3000, 750, 1226}}) {
    SCOPED_TRACE(c.window);
    CodeProject p;
    ModelStandIn model({model_step::text("ok")}, {"stub"}, server_props_route(c.window, false));
    RunResult r = p.code(model, {"--json", "--run", "hi"});
    const std::vector<json> events = json_lines(r.out);
    const std::vector<json> context = events_of_type(events, "context_map");
    if (c.room < 1500) {
      // Too small for the first request: the note names the room, and nothing is sent.
      EXPECT_EQ(r.status, 4) << r.out;
      const std::vector<std::string> notes = notes_of(events);
      ASSERT_FALSE(notes.empty());
      EXPECT_TRUE(std::regex_search(notes.back(), std::regex(" of " + std::to_string(c.room) + " tokens\\), even")))
          << notes.back();
      EXPECT_TRUE(model.chat_bodies().empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_EQ(context.size(), 1u);
    EXPECT_EQ(context[0].value("window", 0u), c.window);
    EXPECT_EQ(context[0].value("room", 0u), c.room);
    EXPECT_EQ(request(model, 0).value("max_tokens", 0u), c.answer);
  }
}

// tovrin code --run in the background, its standard output read through a pipe
// as it comes; standard error kept in a file.
class StepInterruptibleRun {
 public:
  StepInterruptibleRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const fs::path& cwd, const fs::path& err_file)
      : err_file_(err_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    ChildWords argv = child_argv(TOVRIN_BINARY, args);
    ChildWords envp = child_envp(env);
    if (posix_spawn(&pid_, TOVRIN_BINARY, &fa, nullptr, argv.get(), envp.get()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~StepInterruptibleRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Reads standard output until a line holds `text` or the output ends; a minute is only a safety net.
  bool wait_for(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      out_.append(buffer, static_cast<std::size_t>(got));
    }
    return out_.find(text) != std::string::npos;
  }

  // Sends `sig`, reads the rest of standard output and gives the exit status (128 + a signal's number).
  int signal_and_wait(int sig) {
    ::kill(pid_, sig);
    char buffer[4096];
    for (ssize_t got; (got = ::read(out_fd_, buffer, sizeof buffer)) > 0;)
      out_.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return out_; }
  std::string err() const { return read_file(err_file_); }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  fs::path err_file_;
  bool ended_ = false;
};

// The terminal closing (SIGHUP) and SIGTERM stop a run as Ctrl+C does: the
// turn ends as stopped, its record is finished, and the status is 130.
TEST(CodeStep, HangUpAndTermStopARunLikeCtrlC) {
  for (int sig : {SIGHUP, SIGTERM}) {
    CodeProject p;
    ModelStandIn model(std::vector<json>{model_step::slow(model_step::text("too late"), 600'000)});
    StepInterruptibleRun task({"code", "--server", model.v1_url(), "--model", "stub", "--json", "--run", "hi"}, p.env,
                              p.folder(), p.dir.path() / "err.txt");
    ASSERT_TRUE(task.wait_for("\"step_started\"")) << task.out();
    // The step's request has reached the model, which answers only after the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (model.chat_bodies().empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(model.chat_bodies().empty()) << task.out();
    const int status = task.signal_and_wait(sig);
    EXPECT_EQ(status, 130) << sig << ": " << task.out() << task.err();
    const json done = task_done(task.out());
    EXPECT_EQ(done.value("outcome", ""), "stopped") << task.out();
  }
}

TEST(CodeStep, CtrlCDuringTheWaitAfterABusyServerEndsWithItsFailure) {
  CodeProject p;
  ModelStandIn model(std::vector<json>{model_step::status(503), model_step::text("too late")});
  StepInterruptibleRun task({"code", "--server", model.v1_url(), "--model", "stub", "--json", "--run", "hi"}, p.env,
                            p.folder(), p.dir.path() / "err.txt");
  ASSERT_TRUE(task.wait_for("trying again in 5 s (esc stops)")) << task.out();
  const int status = task.signal_and_wait(SIGINT);
  EXPECT_EQ(status, 1) << task.out() << task.err();
  const json done = task_done(task.out());
  EXPECT_EQ(done.value("outcome", ""), "error") << task.out();
  EXPECT_EQ(done.value("exit", 0), 1);
  // The failure's own words, as an error note; the step was not tried again.
  bool said = false;
  for (const json& note : events_of_type(json_lines(task.out()), "note"))
    said = said || (note.value("level", "") == "error" &&
                    note.value("message", "").ends_with("answered 503 Service Unavailable: the model is overloaded"));
  EXPECT_TRUE(said) << task.out();
  EXPECT_EQ(model.chat_bodies().size(), 1u);
}

}  // namespace
}  // namespace tovrin::testing
