// The questions `tovrin init` asks (where the person lives, whether they are 18
// or older, an invite code) and the country the computer's locale names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::account {

/// Exactly two ASCII letters after trimming, in upper case; an empty answer gives
/// `fallback`; anything else nothing. Pure.
std::optional<std::string> country_code_normalize(std::string_view text, const std::optional<std::string>& fallback);
/// The country a locale text names ("en_IN.UTF-8" IN, "de-DE" DE, "C" nothing). Pure.
std::optional<std::string> locale_region(std::string_view locale);

enum class YesNo { Yes, No, NotAnAnswer };
/// "y"/"yes" and "n"/"no" in any case, after trimming. Pure.
YesNo yes_no_parse(std::string_view text);

/// How the questions talk to the person: `print` writes to standard output,
/// `read_line` reads one line (nothing at the end of input). Tests give their own.
struct QuestionIo {
  std::function<void(std::string_view)> print;
  std::function<Result<std::optional<std::string>>()> read_line;
};
/// Standard output and standard input.
QuestionIo terminal_question_io();

/// The country and the age, asked on the terminal when `interactive` and not
/// given. `guess` is the country to offer. Fails with the words of the
/// non-interactive forms, a "no", three answers that don't read, or the end of
/// the answers. Blocking (it reads standard input).
Result<std::pair<std::string, bool>> init_ask_country_adult(const std::optional<std::string>& country, bool adult,
                                                           bool interactive, const QuestionIo& io,
                                                           const std::optional<std::string>& guess);

/// Asks for the invite code, three times at most. Blocking.
Result<std::string> ask_invite_code(const QuestionIo& io);

/// The country of the system's locale: a Mac's `defaults` when present (within a
/// time limit), then LC_ALL, then LANG. Never fails.
Task<std::optional<std::string>> country_from_locale();

}  // namespace tovrin::app::account
