// The tests' scripted member computer as a program, for the end-to-end tests:
//   member-host OWNER_HOME GROUP LABEL SCRIPT_FILE LOG_FILE [FRIEND [HOW]]
// signs itself with its loopback address into GROUP's roster on the owner's home
// (as FRIEND's computer, joined by HOW: "invite" unless given),
// prints "ready <node id>" and serves "tovrin/host/1" until SIGTERM or SIGINT. It
// reads SCRIPT_FILE ({"status", "body", "species", "delay_ms", "endless" for
// /v1/models; "report", "report_after_chat" ("{job}" the last chat's job),
// "report_status" for /v1/report; "chat": {"status",
// "headers", "body", "frames": [{"data", "delay_ms"}], "silence_ms"}) again
// every 100 ms and writes its request log, one line a request, to LOG_FILE.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/runner/signals.hpp"
#include "testing/groups/member_host.hpp"

namespace {

using tovrin::json::Json;
using tovrin::testing::MemberScript;

std::string member_file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

MemberScript member_script_read(const std::string& path) {
  MemberScript s;
  Json j = Json::parse(member_file_text(path), nullptr, false);
  if (!j.is_object()) return s;
  if (j.contains("status")) s.status = j["status"].get<int>();
  if (j.contains("body")) s.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  if (j.contains("species")) s.species = j["species"].get<std::string>();
  if (j.contains("delay_ms")) s.delay = std::chrono::milliseconds(j["delay_ms"].get<int>());
  if (j.contains("endless")) s.endless = j["endless"].get<bool>();
  if (j.contains("report")) s.report = j["report"].is_string() ? j["report"].get<std::string>() : j["report"].dump();
  if (j.contains("report_after_chat"))
    s.report_after_chat = j["report_after_chat"].is_string() ? j["report_after_chat"].get<std::string>()
                                                             : j["report_after_chat"].dump();
  if (j.contains("report_status")) s.report_status = j["report_status"].get<int>();
  if (j.contains("chat") && j["chat"].is_object()) {
    const Json& c = j["chat"];
    tovrin::testing::ChatScript chat;
    if (c.contains("status")) chat.status = c["status"].get<int>();
    if (c.contains("body")) chat.body = c["body"].is_string() ? c["body"].get<std::string>() : c["body"].dump();
    if (c.contains("headers"))
      for (const auto& [name, value] : c["headers"].items()) chat.headers.push_back({name, value.get<std::string>()});
    if (c.contains("frames"))
      for (const auto& f : c["frames"])
        chat.frames.push_back({f.value("data", std::string()), std::chrono::milliseconds(f.value("delay_ms", 0))});
    if (c.contains("silence_ms")) chat.silence = std::chrono::milliseconds(c["silence_ms"].get<int>());
    s.chat = std::move(chat);
  }
  return s;
}

tovrin::Task<tovrin::Status> member_main(std::vector<std::string> args) {
  auto started = co_await tovrin::testing::ScriptedMemberHost::start();
  if (!started) co_return std::unexpected(std::move(started).error());
  auto host = *started;
  host->script(member_script_read(args[3]));
  std::optional<std::string> friend_name;
  if (args.size() > 5 && !args[5].empty()) friend_name = args[5];
  const std::string how = args.size() > 6 ? args[6] : "invite";
  auto admitted =
      co_await tovrin::run_blocking([&] { return host->admit_into(args[0], args[1], args[2], friend_name, how); });
  if (!admitted) co_return admitted;
  std::printf("ready %s\n", tovrin::net::node_id_hex(host->id()).c_str());
  std::fflush(stdout);
  tovrin::StopSignal over;
  auto keep = [&]() -> tovrin::Task<void> {
    while (!over.stopped()) {
      host->script(member_script_read(args[3]));
      std::string text;
      for (const auto& line : host->log()) text += line + "\n";
      // Whole or not at all: a test may read the log at any moment.
      { std::ofstream(args[4] + ".new", std::ios::trunc) << text; }
      std::rename((args[4] + ".new").c_str(), args[4].c_str());
      if (!co_await tovrin::sleep_for(std::chrono::milliseconds(100))) co_return;
    }
  };
  auto wait = [&]() -> tovrin::Task<void> {
    std::vector<int> signals = {SIGTERM, SIGINT};
    (void)co_await tovrin::app::first_signal(std::move(signals));
    over.request();
  };
  std::vector<tovrin::Task<void>> both;
  both.push_back(keep());
  both.push_back(wait());
  co_await tovrin::join_all(std::move(both));
  host->stop();
  co_return tovrin::Status{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fputs("usage: member-host OWNER_HOME GROUP LABEL SCRIPT_FILE LOG_FILE [FRIEND [HOW]]\n", stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto runtime = tovrin::Runtime::create();
  if (!runtime) return 1;
  tovrin::Status ran = (*runtime)->block_on(member_main(std::move(args)));
  (*runtime)->shutdown();
  if (!ran) {
    std::fprintf(stderr, "member-host: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
