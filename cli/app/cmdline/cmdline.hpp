// The table-driven command-line parser: commands and arguments are declared as
// data, parsed into `Matches`, and help and usage are rendered from the same table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::cmdline {

enum class ArgKind {
  Flag,            // --name, no value
  Value,           // --name VALUE or --name=VALUE
  OptionalValue,   // --name [VALUE]: a following word that is not an option is its value
  Positional,      // one word
  PositionalList,  // every remaining word
};

enum class HeadingMode { Current, Explicit, None };

/// A value check: nothing when the text is accepted, else the message that ends
/// the parser's invalid-value error.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct Arg {
  std::string id;              // the record field it fills
  ArgKind kind = ArgKind::Flag;
  std::string long_name;       // without dashes; empty for positionals
  char short_name = 0;
  std::string value_name;      // defaults to the id in capitals
  std::string help;
  std::optional<std::string> default_value;  // read when absent; shown in the help
  std::optional<std::string> missing_value;  // OptionalValue given without a word
  std::string env;             // read, and checked as if typed, when the option is absent
  bool repeatable = false;
  bool hidden = false;
  bool global = false;         // root options accepted after any command word
  bool required = false;
  bool hyphen_values = false;  // a value may begin with "-"
  bool after_dashes = false;   // PositionalList: only the words after "--"
  bool trailing = false;       // PositionalList: once begun, takes every later word as it is
  bool non_utf8_ok = false;    // paths: bytes that are not UTF-8 are kept
  std::vector<std::string> conflicts;  // ids refused together with this one
  std::vector<std::string> needs;      // ids that must be given with this one
  ValueCheck check;
  HeadingMode heading_mode = HeadingMode::Current;
  std::string heading;         // with Explicit
};

struct Command {
  std::string name;
  std::string about;
  std::string after_help;
  std::string version;         // non-empty on the root only: enables -V/--version
  bool hidden = false;
  bool subcommand_required = false;
  bool help_when_bare = false;  // nothing after the word: its help on standard error, status 2
  std::vector<Arg> args;       // headings already resolved
  std::vector<Command> subcommands;

  explicit Command(std::string n = {}) : name(std::move(n)) {}
  /// Adds an argument; one added with HeadingMode::Current takes the heading current now.
  Command& arg(Arg a);
  /// Sets the heading that later arguments without one of their own take.
  Command& heading(std::string h) { current_heading_ = std::move(h); return *this; }
  Command& subcommand(Command c);
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  const Arg* find_id(std::string_view id) const;
  const Command* find_subcommand(std::string_view word) const;

 private:
  std::string current_heading_;
};

/// What the parser found for one command of the chain.
struct Matches {
  std::string command;                                 // the word that selected it
  std::map<std::string, std::vector<std::string>> given;  // explicit values in order
  std::map<std::string, std::string> defaults;         // defaults of absent arguments
  std::string subcommand;
  std::shared_ptr<Matches> sub;

  bool has(std::string_view id) const { return given.find(std::string(id)) != given.end(); }
  bool flag(std::string_view id) const { return has(id); }
  /// The last explicit value, else the default, else nothing.
  std::optional<std::string> value(std::string_view id) const;
  /// Every explicit value in the order given (empty when absent).
  std::vector<std::string> values(std::string_view id) const;
};

/// The parser ends the process: help or version (status 0, standard output) or a
/// usage error (status 2, standard error).
struct Exit {
  int status = 0;
  std::string text;  // ends with a newline
};

using Outcome = std::variant<Matches, Exit>;

/// Parses `args` (without the program's name) against `root`. Pure: prints nothing.
Outcome parse(const Command& root, const std::vector<std::string>& args);

/// The help of the command at `path` (names from the root down), as -h prints it.
std::string render_help(const Command& root, const std::vector<std::string>& path);
/// "Usage: tovrin code [OPTIONS] ..." for the command at `path`.
std::string render_usage(const Command& root, const std::vector<std::string>& path);
/// A usage error in the parser's one form, for the command at `path`.
Exit usage_error(const Command& root, const std::vector<std::string>& path, const std::string& message);

/// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace tovrin::cmdline
