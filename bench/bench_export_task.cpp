// A long task written out as its HTML page: 200 steps, each with a Markdown
// answer holding a code block and a table, three calls (a file written, a
// command with what it gave back, a tool of a server with its arguments) and a
// reading of 20 parts compared with the step before, each part's text read
// back from the records (the instructions, the person's words, earlier
// results). Goal: 300 ms for the whole page. Exits 1 when the goal is missed.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bench/median.hpp"
#include "cli/tui/export/export_task.hpp"

namespace {

using namespace tovrin::tui;
using tovrin::json::Json;

TreeCall bench_call(std::string id, std::string name, std::string title) {
  TreeCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.title = std::move(title);
  c.status = CallStatus::Worked;
  return c;
}

}  // namespace

int main() {
  TaskTree tree;
  tree.title = "make the uploader retry";
  tree.outcome = "done";
  std::vector<Json> records;
  records.push_back(Json{{"record", "task"}, {"folder", "/home/me/proj"}, {"mode", "go"}});
  records.push_back(Json{{"record", "msg"},
                         {"yours", true},
                         {"message",
                          {{"role", "user"},
                           {"content", "make the uploader retry"},
                           {"tovrin_pieces", Json::array({{{"kind", "yours"}, {"at", 0}, {"bytes", 23}}})}}}});
  records.push_back(Json{{"record", "system"}, {"step", 1}, {"text", std::string(6000, 'i')}, {"parts", Json::array()}});
  for (std::uint32_t m = 0; m < 10; ++m) tree.messages.push_back({"message number " + std::to_string(m) + "\nmore", 0, 1, false, false});
  std::string file;
  for (int i = 0; i < 100; ++i) file += "int line_" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  for (std::uint32_t n = 1; n <= 200; ++n) {
    TreeStep s;
    s.n = n;
    s.message = (n - 1) / 20;
    s.replied = true;
    s.read = 40000 + n;
    s.written = 900;
    s.micro_credits = 1200;
    s.reply = "Step " + std::to_string(n) + " changed **the retry** in `upload.cpp`.\n\n```cpp\nint retry = " + std::to_string(n) +
              ";\n```\n\n| file | lines |\n|---|--:|\n| upload.cpp | 12 |\n";
    const std::string id = "c" + std::to_string(n);
    s.calls = {bench_call(id + "w", "write", "src/file" + std::to_string(n) + ".cpp"), bench_call(id + "r", "run", "make test"),
               bench_call(id + "m", "mcp", "lookup")};
    records.push_back(Json{{"record", "tool_call"}, {"id", id + "w"}, {"arguments", {{"path", "src/f.cpp"}, {"content", file}}}});
    records.push_back(Json{{"record", "tool_call"}, {"id", id + "m"}, {"arguments", {{"query", "retry"}, {"limit", n}}}});
    records.push_back(Json{{"record", "step"}, {"step", n}});
    records.push_back(Json{{"record", "tool_result"},
                           {"id", id + "r"},
                           {"step", n},
                           {"summary", "ran make test"},
                           {"content", std::string(2000, 'x') + std::to_string(n)}});
    TreeStepContext reading;
    reading.room = 128000;
    reading.total = s.read;
    reading.parts.push_back({"instructions", "how tovrin code works", std::nullopt, std::nullopt, 1500});
    reading.parts.push_back({"yours", "make the uploader retry", std::nullopt, std::nullopt, 10});
    for (std::uint32_t p = 2; p < 20; ++p)
      reading.parts.push_back({"result", "ran make test", "d" + std::to_string(p + (p == 19 ? n : 0)),
                               n > p ? std::optional<std::uint32_t>(n - p) : std::nullopt, 1500});
    s.context = std::move(reading);
    tree.steps.push_back(std::move(s));
  }
  std::size_t bytes = 0;
  const double ms = tovrin::bench::median_ms(5, [&] { bytes = exporting::task_html_page(tree, records, {}, 0).size(); });
  constexpr double kGoalMs = 300;
  std::printf("a task of 200 steps as its HTML page: %zu bytes in %.1f ms (goal %.0f)\n", bytes, ms, kGoalMs);
  return ms > kGoalMs ? 1 : 0;
}
