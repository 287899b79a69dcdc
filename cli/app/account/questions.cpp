// The init questions with their three tries, and the country from the locale.
#include "cli/app/account/questions.hpp"
#include "cli/app/account/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::account {
namespace {

constexpr int kTries = 3;
constexpr std::string_view kAnswersStopped = "nothing was set up: the answers stopped";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Prints the question and reads the answer; the end of input is an error.
Result<std::string> read_answer_line(const QuestionIo& io, std::string_view question) {
  io.print(question);
  auto line = io.read_line();
  if (!line) return std::unexpected(std::move(line).error());
  if (!*line) return fail(std::string(kAnswersStopped));
  return std::move(**line);
}

Result<std::string> ask_country(const QuestionIo& io, const std::optional<std::string>& guess) {
  const std::string question =
      guess ? fmt::format("  Where do you live? Two letters; it decides which tovrin region answers you [{}]: ", *guess)
            : std::string("  Where do you live? Two letters, like IN or DE; it decides which tovrin region answers "
                          "you: ");
  for (int i = 0; i < kTries; ++i) {
    std::string line = TOVRIN_TRY(read_answer_line(io, question));
    if (auto code = country_code_normalize(line, guess)) return *code;
    if (i + 1 < kTries) io.print("       two letters, please, like IN, US or DE\n");
  }
  return fail("nothing was set up: two letters, please, like IN, US or DE");
}

Status ask_adult(const QuestionIo& io) {
  for (int i = 0; i < kTries; ++i) {
    std::string line = TOVRIN_TRY(read_answer_line(io, "  Are you 18 or older? tovrin is for adults (y/n): "));
    switch (yes_no_parse(line)) {
      case YesNo::Yes: return {};
      case YesNo::No: return fail("tovrin is for adults, so nothing was set up");
      case YesNo::NotAnAnswer: break;
    }
    if (i + 1 < kTries) io.print("       y or n, please\n");
  }
  return fail("nothing was set up: y or n, please");
}

}  // namespace

std::optional<std::string> country_code_normalize(std::string_view text, const std::optional<std::string>& fallback) {
  text = trim_white_space(text);
  if (text.empty()) return fallback;
  if (text.size() == 2 && ascii_letter(text[0]) && ascii_letter(text[1])) return ascii_upper(text);
  return std::nullopt;
}

std::optional<std::string> locale_region(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  bool first = true;
  while (true) {
    auto cut = locale.find_first_of("_-");
    std::string_view part = locale.substr(0, cut);
    if (!first)
      if (auto code = country_code_normalize(part, std::nullopt); code && !trim_white_space(part).empty())
        return code;
    first = false;
    if (cut == std::string_view::npos) return std::nullopt;
    locale.remove_prefix(cut + 1);
  }
}

YesNo yes_no_parse(std::string_view text) {
  const std::string word = ascii_lower(trim_white_space(text));
  if (word == "y" || word == "yes") return YesNo::Yes;
  if (word == "n" || word == "no") return YesNo::No;
  return YesNo::NotAnAnswer;
}

QuestionIo terminal_question_io() {
  QuestionIo io;
  io.print = [](std::string_view text) {
    write_stdout(text);
  };
  io.read_line = []() -> Result<std::optional<std::string>> {
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::from_errno(errno));
      if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
      if (c == '\n') return std::optional<std::string>(line);
      if (line.size() < 4096) line += c;
    }
  };
  return io;
}

Result<std::pair<std::string, bool>> init_ask_country_adult(const std::optional<std::string>& country, bool adult,
                                                           bool interactive, const QuestionIo& io,
                                                           const std::optional<std::string>& guess) {
  if (adult && country) return std::pair{*country, true};
  if (!interactive) {
    if (!country)
      return fail("tovrin init needs the country you live in and your word that you're 18 or older: tovrin init "
                  "--country IN --adult (typed alone in a terminal, it asks)");
    return fail(std::string(kAdultsOnlyWords));
  }
  io.print("Setting up tovrin on this computer: a key of its own, and your account.\n");
  io.print("\n");
  std::string code;
  if (country) code = *country;
  else code = TOVRIN_TRY(ask_country(io, guess));
  if (!adult) TOVRIN_TRY_STATUS(ask_adult(io));
  io.print("\n");
  return std::pair{code, true};
}

Result<std::string> ask_invite_code(const QuestionIo& io) {
  io.print("       tovrin opens accounts by invitation during the alpha.\n");
  for (int i = 0; i < kTries; ++i) {
    std::string line = TOVRIN_TRY(read_answer_line(io, "  Your invite code, from the email: "));
    std::string_view code = trim_white_space(line);
    if (!code.empty()) return std::string(code);
    if (i + 1 < kTries) io.print("       the code from the email, please\n");
  }
  return fail("nothing was set up: the code from the email, please");
}

Task<std::optional<std::string>> country_from_locale() {
  std::vector<std::string> candidates;
  // A Mac keeps its locale with `defaults`; elsewhere the program isn't there.
  const bool mac = co_await run_blocking([] { return ::access("/usr/bin/defaults", X_OK) == 0; });
  if (mac) {
    RunLimits limits;
    limits.timeout = std::chrono::seconds(2);
    limits.output_cap = 4096;
    // Named first: g++ 12 mishandles literals in the awaited call's arguments.
    std::string program = "/usr/bin/defaults";
    std::vector<std::string> args = {"read", "-g", "AppleLocale"};
    auto ran = co_await run_to_end(std::move(program), std::move(args), Environment{}, std::nullopt, limits);
    if (ran && !ran->timed_out && ran->status.success())
      candidates.push_back(std::string(trim_white_space(to_valid_utf8(ran->out.bytes))));
  }
  const std::vector<std::string> names = {"LC_ALL", "LANG"};
  for (const auto& name : names)
    if (const char* value = std::getenv(name.c_str()); value && to_valid_utf8(value) == value)
      candidates.emplace_back(value);
  for (const auto& candidate : candidates)
    if (auto code = locale_region(candidate)) co_return code;
  co_return std::nullopt;
}

}  // namespace tovrin::app::account
