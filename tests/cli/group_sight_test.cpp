// Whether a private group's model sees pictures comes from its computers: A
// hosts group home with the engine stand-in, with or without a vision projector
// beside the model file, and C's coding task against the group tells the model
// what the read tool gives back for a picture. Relays are off: the computers
// meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

constexpr char kPictureSentence[] = " A PNG, JPEG, WebP or GIF comes back as a picture to look at.";

// The read tool's description in the first chat request the engine logged.
std::string read_description(const fs::path& log_file) {
  std::istringstream log(read_file(log_file));
  for (std::string line; std::getline(log, line);) {
    Json r = Json::parse(line);
    if (r.value("path", "") != "/v1/chat/completions" || !r["body"].contains("tools")) continue;
    for (const Json& tool : r["body"]["tools"])
      if (tool["function"].value("name", "") == "read") return tool["function"].value("description", "");
  }
  return "(no request with tools)";
}

TEST(GroupSight, AGroupModelSeesPicturesOnlyWhenItsComputerServesAProjector) {
  for (const bool projector : {true, false}) {
    SCOPED_TRACE(projector ? "with a projector" : "without one");
    TempDir dir;
    GroupHome a{dir.path(), "a"}, c{dir.path(), "c"};
    for (auto* h : {&a, &c}) ASSERT_EQ(h->tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);

    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path quellan = bin / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    const fs::path log_file = dir.path() / "engine.jsonl";
    write_file(fs::path(quellan.string() + ".json"),
               Json{{"model", "m"}, {"answer", "nothing to see"}, {"log", log_file.string()}}.dump());
    const fs::path models = a.home / "models";
    fs::create_directories(models);
    auto gguf = [](std::vector<std::string> args) {
      RunOptions o;
      o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string()};
      o.args.insert(o.args.end(), args.begin(), args.end());
      return run("/usr/bin/python3", o).status;
    };
    ASSERT_EQ(gguf({(models / "t.gguf").string(), "--context", "32768"}), 0);
    if (projector) {
      ASSERT_EQ(gguf({(models / "mmproj-t.gguf").string(), "--projector"}), 0);
    }
    Json model = {{"name", "m"}, {"file", (models / "t.gguf").string()}, {"window", 32768},
                  {"read_per_s", 500}, {"write_per_s", 50}};
    write_file(a.home / "measured.json",
               json::dump_compact(Json{{"at_ms", 1}, {"took_ms", 1}, {"gpu_bytes", 0}, {"models", Json::array({model})}}));
    write_file(a.home / "p.so", "a plugin");
    BackgroundChild host({TOVRIN_BINARY, "host", "--gguf", (models / "t.gguf").string(), "--no-public", "--group",
                          "home", "--relays", "off", "--plugin", (a.home / "p.so").string(), "--engine-port",
                          std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
                         a.env, a.home, dir.path() / "a.out", dir.path() / "a.err");
    ASSERT_TRUE(host.wait_for("for private group home")) << host.out() << host.err();

    ASSERT_EQ(join_by_invite(a, c, "00112233445566778899aabbccddee22", "laptop"), "");

    const fs::path project = dir.path() / "proj";
    fs::create_directories(project);
    RunOptions o;
    o.args = {"code", "--group", "home", "--model", "m", "--json", "--run", "look at the picture"};
    o.env = c.env;
    o.cwd = project;
    RunResult r = run(TOVRIN_BINARY, o);
    host.signal(SIGTERM);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string description = read_description(log_file);
    EXPECT_EQ(description.ends_with(kPictureSentence), projector) << description;
  }
}

}  // namespace
}  // namespace tovrin::testing
