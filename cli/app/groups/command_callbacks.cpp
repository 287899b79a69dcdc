// Small callbacks of the command bodies.
#include "cli/app/groups/command_callbacks.hpp"

#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {

std::optional<bool> ask_yes_no_on(std::string_view question, std::FILE* in, std::FILE* err, bool terminal) {
  if (!terminal) return std::nullopt;
  const std::string prompt = "       " + std::string(question);
  std::fwrite(prompt.data(), 1, prompt.size(), err);
  std::fflush(err);
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(char(c));
  if (std::ferror(in)) return std::nullopt;
  std::string answer(trim_white_space(line));
  for (char& c : answer)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return answer == "y" || answer == "yes";
}

std::optional<bool> ask_yes_no(std::string_view question) {
  return ask_yes_no_on(question, stdin, stderr, ::isatty(STDIN_FILENO) == 1);
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_stdout(line);
}

std::optional<std::string> read_text_file_quiet(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace tovrin::app::groups
