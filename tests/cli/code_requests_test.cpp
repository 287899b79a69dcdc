// What tovrin code --run sends the model, byte for byte: a task of eighteen
// steps (reads, an edit, commands, a picture, an empty answer, an answer cut at
// its length limit, a call written as text, older results cleared and a summary)
// against the model stand-in, its request bodies compared with the ones an
// earlier build sent for the same task (fixtures/code_requests.jsonl). How a
// step's request is built may change; what it sends may not.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using code_project::CodeProject;

Json call_step(const std::string& id, const std::string& name, const Json& arguments) {
  Json step = model_step::tool_call(id, name, arguments.dump(), 100, 20);
  return step;
}

Json with_reasoning(Json step, const std::string& reasoning) {
  step["reasoning"] = reasoning;
  return step;
}

// The task's answers, in order; the fixture was recorded with exactly these.
std::vector<Json> task_answers() {
  return {
      with_reasoning(call_step("c1", "read", {{"path", "notes.txt"}}), "I should look at the notes first."),
      call_step("cp", "read", {{"path", "p.png"}}),
      call_step("c2", "edit", {{"path", "notes.txt"}, {"old", "line two"}, {"new", "line 2"}}),
      call_step("c3", "run", {{"command", "echo hi && printf 'caf\\xc3\\xa9\\n'"}}),
      call_step("c4", "write", {{"path", "src/new.py"}, {"content", "print('hello')\n"}}),
      call_step("c5", "read", {{"path", "big.txt"}}),
      with_reasoning(call_step("c6", "read", {{"path", "big.txt"}, {"from", 300}, {"lines", 200}}), "More of it."),
      Json{{"text", ""}, {"finish", "stop"}},
      Json{{"text", "I will write it."},
           {"tool_calls", Json::array({{{"id", "c7"}, {"name", "write"},
                                        {"arguments", "{\"path\": \"cut.txt\", \"content\": \"abc"}}})},
           {"finish", "length"}},
      Json{{"text", "Checking.\n<tool_call>{\"name\": \"read\", \"arguments\": {\"path\": \"cut.txt\"}}</tool_call>"}},
      call_step("c8", "read", {{"path", "big.txt"}, {"from", 500}}),
      call_step("c9", "run", {{"command", "cat big.txt | head -c 20000"}}),
      call_step("c10", "read", {{"path", "big.txt"}, {"from", 1}}),
      call_step("c11", "read", {{"path", "big.txt"}, {"from", 250}}),
      Json{{"text", "Summary: the notes were edited, a file written, big.txt read."}},
      call_step("c12", "read", {{"path", "big.txt"}, {"from", 450}}),
      call_step("c13", "run", {{"command", "head -c 15000 big.txt"}}),
      Json{{"text", "Done: notes changed and a new file written."}, {"reasoning", "All finished."}},
  };
}

// An 8×6 PNG whose pixel data is stored uncompressed.
void write_small_png(const fs::path& path) {
  RunOptions o;
  o.args = {"-c",
            "import struct,sys,zlib\n"
            "w,h=8,6\n"
            "raw=b''.join(b'\\x00'+bytes([(x*7+y)%256 for x in range(w*3)]) for y in range(h))\n"
            "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
            "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
            "+chunk(b'IDAT',zlib.compress(raw,0))+chunk(b'IEND',b'')\n"
            "open(sys.argv[1],'wb').write(png)\n",
            path.string()};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
}

// What differs from run to run: the test's folder, the day and a command's seconds.
std::string steady_form(std::string body, const std::string& folder) {
  for (std::size_t at; !folder.empty() && (at = body.find(folder)) != std::string::npos;)
    body.replace(at, folder.size(), "$T");
  body = std::regex_replace(body, std::regex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]"), "$$DATE");
  return std::regex_replace(body, std::regex("[0-9]+\\.[0-9] s"), "$$S s");
}

std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(TOVRIN_FIXTURES) + "/code_requests.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CodeRequests, AreTheBytesAnEarlierBuildSentForTheSameTask) {
  CodeProject p;
  std::string big;
  for (int i = 0; i < 700; ++i) big += "line " + std::to_string(i) + " of a long file with some words in it\n";
  p.file("notes.txt", "line one\nline two\nline three\n");
  p.file("big.txt", big);
  write_small_png(p.folder() / "p.png");
  const Json props{{"default_generation_settings", {{"n_ctx", 8192}}}, {"modalities", {{"vision", true}}}};
  const Json routes = Json::array({{{"method", "GET"},
                                    {"path", "/props"},
                                    {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                              {"body", props.dump()}}})}}});
  ModelStandIn model(task_answers(), {"scripted"}, routes);
  RunResult r = p.go(model, "go", "--plain", {"--send-pictures"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> sent;
  for (const std::string& body : model.chat_bodies()) sent.push_back(steady_form(body, p.dir.path().string()));
  const std::vector<std::string> recorded = fixture_lines();
  ASSERT_EQ(sent.size(), 18u);
  ASSERT_EQ(sent.size(), recorded.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == recorded[i]) continue;
    std::size_t at = 0;
    while (at < sent[i].size() && at < recorded[i].size() && sent[i][at] == recorded[i][at]) ++at;
    const std::size_t from = at > 200 ? at - 200 : 0;
    ADD_FAILURE() << "request " << i + 1 << " differs at byte " << at << ":\n  sent:     "
                  << sent[i].substr(from, 400) << "\n  recorded: " << recorded[i].substr(from, 400);
  }
}

}  // namespace
}  // namespace tovrin::testing
