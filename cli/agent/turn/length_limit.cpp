// What the model and the person are told about a `write` call that the
// answer's length limit cut short, read from the arguments as far as they came.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/agent/arriving/arriving.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent {

std::pair<std::string, std::string> turn_length_limit_note(const ToolCall& call, std::uint32_t answer_tokens) {
  ArrivingArgs arrived;
  arrived.name = call.name;
  arriving_args_feed(arrived, call.arguments);
  const std::string path = arriving_text(arrived, "path").value_or("a file");
  std::string where = "while writing";
  if (auto content = arriving_value(arrived, "content")) {
    const std::uint64_t lines = content->shown_lines();
    where = fmt::format("{} {} into", format_thousands(lines), lines == 1 ? "line" : "lines");
  }
  const std::string limit = format_thousands(answer_tokens);
  auto append = arrived.values.find("append");
  if (append == arrived.values.end() || append->second != true)
    return {fmt::format("Your call to write {} was cut off at the answer's length limit ({} tokens) and wasn't run, so "
                        "nothing was written. Write a long file in parts, at most 400 lines a part: its first part "
                        "with write, then each next part with write and `append`: true.",
                        path, limit),
            fmt::format("the answer reached its length limit ({} tokens) {} {}: nothing was written, and it's asked "
                        "for in parts of at most 400 lines",
                        limit, where, path)};
  return {fmt::format("Your call to add to {} was cut off at the answer's length limit ({} tokens) and wasn't run, so "
                      "nothing was added. Add it in smaller parts, at most 400 lines a part, each with write and "
                      "`append`: true.",
                      path, limit),
          fmt::format("the answer reached its length limit ({} tokens) {} a part for {}: nothing was added, and "
                      "smaller parts are asked for",
                      limit, where, path)};
}

}  // namespace tovrin::agent
