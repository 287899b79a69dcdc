// Matching the process's words against a command table.
#include "cli/app/cmdline/cmdline.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace tovrin::cmdline {

Command& Command::arg(Arg a) {
  if (a.heading_mode == HeadingMode::Current) a.heading = current_heading_;
  if (a.heading_mode == HeadingMode::None) a.heading.clear();
  if (a.value_name.empty() && a.kind != ArgKind::Flag) {
    a.value_name = a.id;
    std::transform(a.value_name.begin(), a.value_name.end(), a.value_name.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
  }
  args.push_back(std::move(a));
  return *this;
}

Command& Command::subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

const Arg* Command::find_long(std::string_view n) const {
  for (const auto& a : args)
    if (!a.long_name.empty() && a.long_name == n) return &a;
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const auto& a : args)
    if (a.short_name == c) return &a;
  return nullptr;
}

const Arg* Command::find_id(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& c : subcommands)
    if (c.name == word) return &c;
  return nullptr;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  if (auto it = given.find(std::string(id)); it != given.end() && !it->second.empty()) return it->second.back();
  if (auto it = defaults.find(std::string(id)); it != defaults.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> Matches::values(std::string_view id) const {
  auto it = given.find(std::string(id));
  return it == given.end() ? std::vector<std::string>{} : it->second;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

std::string arg_display(const Arg& a) {
  switch (a.kind) {
    case ArgKind::Flag: return "--" + a.long_name;
    case ArgKind::Value: return fmt::format("--{} <{}>", a.long_name, a.value_name);
    case ArgKind::OptionalValue: return fmt::format("--{} [<{}>]", a.long_name, a.value_name);
    case ArgKind::Positional: return fmt::format("<{}>", a.value_name);
    case ArgKind::PositionalList: return fmt::format("<{}>...", a.value_name);
  }
  return a.id;
}

std::string option_word(const Arg& a, bool used_short) {
  if (used_short || a.long_name.empty()) return a.long_name.empty() ? arg_display(a) : std::string("-") + a.short_name;
  return "--" + a.long_name;
}

// One run of the parser: a stack of commands matched so far and their matches.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& args) : root_(root), args_(args) {}

  Outcome run();

 private:
  struct Level {
    const Command* cmd;
    Matches* matches;
    size_t next_positional = 0;
    size_t words_from = 0;  // the index of the first word after the command's own word
  };

  Level& top() { return levels_.back(); }
  std::vector<std::string> path() const {
    std::vector<std::string> p;
    for (const auto& l : levels_) p.push_back(l.cmd->name);
    return p;
  }
  std::optional<Exit> error(const std::string& message) { return usage_error(root_, path(), message); }

  // Finds an option in the current command, else among the root's global options.
  std::pair<const Arg*, Level*> find_option(std::string_view long_name, char short_name);
  std::optional<Exit> store(Level& level, const Arg& a, std::string value, bool used_short);
  std::optional<Exit> take_long(std::string_view word);
  std::optional<Exit> take_short(std::string_view word);
  std::optional<Exit> take_word(std::string_view word, bool after_dashes);
  bool hyphen_word_is_value(std::string_view word);
  std::optional<Exit> read_env();
  std::optional<Exit> finish_checks();

  const Command& root_;
  const std::vector<std::string>& args_;
  size_t pos_ = 0;
  Matches root_matches_;
  std::vector<Level> levels_;
  std::map<const Arg*, size_t> first_seen_;  // order of first occurrence, for messages
  bool trailing_ = false;                     // a trailing list has begun: no more options
};

std::pair<const Arg*, Parser::Level*> Parser::find_option(std::string_view long_name, char short_name) {
  auto find = [&](const Command& c) { return long_name.empty() ? c.find_short(short_name) : c.find_long(long_name); };
  if (const Arg* a = find(*top().cmd)) return {a, &top()};
  if (const Arg* a = find(root_); a && a->global) return {a, &levels_.front()};
  return {nullptr, nullptr};
}

std::optional<Exit> Parser::store(Level& level, const Arg& a, std::string value, bool used_short) {
  auto& slot = level.matches->given[a.id];
  bool is_list = a.kind == ArgKind::PositionalList;
  if (!slot.empty() && !a.repeatable && !is_list)
    return error(fmt::format("the argument '{}' cannot be used multiple times", used_short ? option_word(a, true) : arg_display(a)));
  if (!a.non_utf8_ok && !valid_utf8(value)) return error("invalid UTF-8 was detected");
  if (a.check) {
    if (auto msg = a.check(value))
      return error(fmt::format("invalid value '{}' for '{}': {}", value, arg_display(a), *msg));
  }
  first_seen_.emplace(&a, first_seen_.size());
  slot.push_back(std::move(value));
  if (a.trailing) trailing_ = true;
  return std::nullopt;
}

std::optional<Exit> Parser::take_long(std::string_view word) {
  std::string_view body = word.substr(2);
  std::optional<std::string> inline_value;
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    inline_value = std::string(body.substr(eq + 1));
    body = body.substr(0, eq);
  }
  if (body == "help") {
    if (inline_value) return error(fmt::format("unexpected value '{}' for '--help' found; no more were expected", *inline_value));
    return Exit{0, render_help(root_, path())};
  }
  if (body == "version" && levels_.size() == 1 && !root_.version.empty()) {
    if (inline_value) return error(fmt::format("unexpected value '{}' for '--version' found; no more were expected", *inline_value));
    return Exit{0, fmt::format("{} {}\n", root_.name, root_.version)};
  }
  auto [a, level] = find_option(body, 0);
  if (!a) return error(fmt::format("unexpected argument '{}' found", word));
  switch (a->kind) {
    case ArgKind::Flag:
      if (inline_value)
        return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *inline_value, a->long_name));
      return store(*level, *a, "", false);
    case ArgKind::Value: {
      if (inline_value) return store(*level, *a, *inline_value, false);
      bool has_next = pos_ < args_.size();
      if (has_next) {
        const std::string& next = args_[pos_];
        bool looks_like_option = next.size() > 1 && next[0] == '-';
        if (!looks_like_option || a->hyphen_values) {
          ++pos_;
          return store(*level, *a, next, false);
        }
      }
      return error(fmt::format("a value is required for '{}' but none was supplied", arg_display(*a)));
    }
    case ArgKind::OptionalValue: {
      if (inline_value) return store(*level, *a, *inline_value, false);
      if (pos_ < args_.size() && !(args_[pos_].size() > 1 && args_[pos_][0] == '-') && args_[pos_] != "--")
        return store(*level, *a, args_[pos_++], false);
      return store(*level, *a, a->missing_value.value_or(""), false);
    }
    default:
      return error(fmt::format("unexpected argument '{}' found", word));
  }
}

std::optional<Exit> Parser::take_short(std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    char c = word[i];
    if (c == 'h') return Exit{0, render_help(root_, path())};
    if (c == 'V' && levels_.size() == 1 && !root_.version.empty())
      return Exit{0, fmt::format("{} {}\n", root_.name, root_.version)};
    auto [a, level] = find_option({}, c);
    if (!a) return error(fmt::format("unexpected argument '-{}' found", std::string_view(&word[i], 1)));
    if (a->kind == ArgKind::Flag) {
      if (auto e = store(*level, *a, "", true)) return e;
      continue;
    }
    // A short option with a value takes the rest of the word, or the next word.
    if (i + 1 < word.size()) return store(*level, *a, std::string(word.substr(i + 1)), true);
    if (pos_ < args_.size() && (a->hyphen_values || !(args_[pos_].size() > 1 && args_[pos_][0] == '-')))
      return store(*level, *a, args_[pos_++], true);
    if (a->kind == ArgKind::OptionalValue) return store(*level, *a, a->missing_value.value_or(""), true);
    return error(fmt::format("a value is required for '{}' but none was supplied", arg_display(*a)));
  }
  return std::nullopt;
}

// Whether a word that begins with "-" goes to the next positional slot: only
// when that slot takes hyphen values and the word names no option here.
bool Parser::hyphen_word_is_value(std::string_view word) {
  const Arg* next = nullptr;
  std::size_t index = 0;
  for (const auto& a : top().cmd->args) {
    if (a.kind != ArgKind::Positional && a.kind != ArgKind::PositionalList) continue;
    if (index++ == top().next_positional) {
      next = &a;
      break;
    }
  }
  if (!next || !next->hyphen_values) return false;
  if (word.starts_with("--")) {
    const std::string_view body = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                          : word.find('=') - 2);
    return body != "help" && body != "version" && !find_option(body, 0).first;
  }
  return word[1] != 'h' && !find_option("", word[1]).first;
}

std::optional<Exit> Parser::take_word(std::string_view word, bool after_dashes) {
  Level& level = top();
  if (!after_dashes && level.next_positional == 0) {
    bool no_positional_yet = true;
    for (const auto& a : level.cmd->args)
      if ((a.kind == ArgKind::Positional || a.kind == ArgKind::PositionalList) && level.matches->has(a.id))
        no_positional_yet = false;
    if (no_positional_yet) {
      if (const Command* sub = level.cmd->find_subcommand(word)) {
        auto m = std::make_shared<Matches>();
        m->command = sub->name;
        level.matches->subcommand = sub->name;
        level.matches->sub = m;
        levels_.push_back(Level{sub, m.get(), 0, pos_});
        return std::nullopt;
      }
    }
  }
  // The next positional slot that takes this word.
  std::vector<const Arg*> slots;
  for (const auto& a : level.cmd->args)
    if (a.kind == ArgKind::Positional || a.kind == ArgKind::PositionalList) slots.push_back(&a);
  if (after_dashes) {
    for (const Arg* a : slots)
      if (a->kind == ArgKind::PositionalList && a->after_dashes) return store(level, *a, std::string(word), false);
  }
  while (level.next_positional < slots.size()) {
    const Arg* a = slots[level.next_positional];
    if (a->kind == ArgKind::PositionalList && a->after_dashes) { ++level.next_positional; continue; }
    if (a->kind == ArgKind::Positional) ++level.next_positional;
    return store(level, *a, std::string(word), false);
  }
  if (!level.cmd->subcommands.empty() && level.next_positional == 0)
    return error(fmt::format("unrecognized subcommand '{}'", word));
  return error(fmt::format("unexpected argument '{}' found", word));
}

// An absent option with an environment variable takes its value, checked as if typed.
std::optional<Exit> Parser::read_env() {
  for (auto& level : levels_) {
    for (const auto& a : level.cmd->args) {
      if (a.env.empty() || level.matches->has(a.id)) continue;
      if (const char* v = std::getenv(a.env.c_str()))
        if (auto e = store(level, a, v, false)) return e;
    }
  }
  return std::nullopt;
}

std::optional<Exit> Parser::finish_checks() {
  if (auto e = read_env()) return e;
  for (auto& level : levels_) {
    const Command& cmd = *level.cmd;
    Matches& m = *level.matches;
    auto given = [&](const std::string& id) { return m.has(id); };
    // Refused pairs, whichever of the two came first on the line.
    std::vector<std::pair<size_t, const Arg*>> seen;
    for (const auto& a : cmd.args)
      if (given(a.id)) seen.emplace_back(first_seen_[&a], &a);
    std::sort(seen.begin(), seen.end());
    for (size_t j = 0; j < seen.size(); ++j) {
      for (size_t i = 0; i < j; ++i) {
        const Arg* early = seen[i].second;
        const Arg* late = seen[j].second;
        bool refused = std::find(early->conflicts.begin(), early->conflicts.end(), late->id) != early->conflicts.end() ||
                       std::find(late->conflicts.begin(), late->conflicts.end(), early->id) != late->conflicts.end();
        if (refused)
          return usage_error(root_, path(), fmt::format("the argument '{}' cannot be used with '{}'",
                                                        arg_display(*late), arg_display(*early)));
      }
    }
    for (const auto& a : cmd.args) {
      if (!given(a.id)) {
        if (a.required)
          return usage_error(root_, path(), fmt::format("the following required arguments were not provided:\n  {}", arg_display(a)));
        continue;
      }
      for (const auto& other_id : a.needs) {
        if (given(other_id)) continue;
        const Arg* other = cmd.find_id(other_id);
        return usage_error(root_, path(), fmt::format("the argument '{}' needs '{}'", arg_display(a),
                                                      other ? arg_display(*other) : other_id));
      }
    }
    // Only a word with nothing at all after it, a global option included, shows its help.
    if (cmd.help_when_bare && m.subcommand.empty() && level.words_from == args_.size())
      return Exit{2, render_help(root_, path())};
    if (cmd.subcommand_required && m.subcommand.empty())
      return usage_error(root_, path(), fmt::format("'{}' requires a subcommand but one was not provided", fmt::join(path(), " ")));
    for (const auto& a : cmd.args)
      if (!given(a.id) && a.default_value) m.defaults[a.id] = *a.default_value;
  }
  return std::nullopt;
}

Outcome Parser::run() {
  root_matches_.command = root_.name;
  levels_.push_back(Level{&root_, &root_matches_, 0, 0});
  bool after_dashes = false;
  while (pos_ < args_.size()) {
    const std::string& word = args_[pos_++];
    std::optional<Exit> e;
    if (after_dashes || trailing_) e = take_word(word, after_dashes);
    else if (word == "--") after_dashes = true;
    else if (word.size() > 1 && word[0] == '-' && hyphen_word_is_value(word)) e = take_word(word, false);
    else if (word.size() > 2 && word.starts_with("--")) e = take_long(word);
    else if (word.size() > 1 && word[0] == '-') e = take_short(word);
    else e = take_word(word, false);
    if (e) return *e;
  }
  if (auto e = finish_checks()) return *e;
  return std::move(root_matches_);
}

}  // namespace

Outcome parse(const Command& root, const std::vector<std::string>& args) { return Parser(root, args).run(); }

}  // namespace tovrin::cmdline
