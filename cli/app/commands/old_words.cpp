// Moving old command words and old options into their new ones, with a note each.
#include "cli/app/commands/old_words.hpp"

#include <array>
#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::app {
namespace {

struct OldWord {
  Word old_word;
  Word new_word;
};

// The table of old top-level command words, old word and new word a row.
constexpr std::array<OldWord, 5> old_command_word = {{
    {Word::Seeds, Word::Credits},
    {Word::Forest, Word::Public},
    {Word::Grove, Word::Group},
    {Word::Grow, Word::Host},
    {Word::Rings, Word::Ledger},
}};

// Moves an old optional value into the new field when the new one is empty.
template <class T>
void move_value(std::optional<T>& old_value, std::optional<T>& new_value, std::string_view old_name,
                std::string_view new_name, std::vector<std::string>& notes) {
  if (!old_value) return;
  new_value = std::move(old_value);
  old_value.reset();
  notes.push_back(old_option_note(old_name, new_name));
}

void move_flag(bool& old_flag, bool& new_flag, std::string_view old_name, std::string_view new_name,
               std::vector<std::string>& notes) {
  if (!old_flag) return;
  new_flag = true;
  old_flag = false;
  notes.push_back(old_option_note(old_name, new_name));
}

void move_choice(GroveChoice& c, std::vector<std::string>& notes) {
  move_value(c.old_grove, c.grove, "grove", "group", notes);
  move_flag(c.old_forest, c.forest, "forest", "public", notes);
}

void move_limits(Limits& l, std::vector<std::string>& notes) {
  if (!l.old_daily_cap) return;
  l.daily_cap = *l.old_daily_cap;
  l.old_daily_cap.reset();
  notes.push_back(old_option_note("daily-cap", "daily-limit"));
}

void move_talk(TalkArgs& t, std::vector<std::string>& notes) {
  if (t.thinking) {
    auto [level, typed] = *t.thinking;
    t.think = level;
    t.thinking.reset();
    notes.push_back(moved_word_note("--thinking " + typed, fmt::format("--think {}", think_level_name(level))));
  }
  move_choice(t.choice, notes);
}

void move_host(GrowArgs& g, std::vector<std::string>& notes) {
  if (!g.old_groves.empty()) {
    g.groves.insert(g.groves.end(), g.old_groves.begin(), g.old_groves.end());
    g.old_groves.clear();
    notes.push_back(old_option_note("grove", "group"));
  }
  move_flag(g.old_no_forest, g.no_forest, "no-forest", "no-public", notes);
}

// Step 2: the old options of the command the first step left.
void move_options(Command& c, std::vector<std::string>& notes) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Init>) {
          move_flag(r.groves_only, r.groups_only, "groves-only", "groups-only", notes);
        } else if constexpr (std::is_same_v<T, Ask> || std::is_same_v<T, Chat>) {
          move_talk(r.talk, notes);
        } else if constexpr (std::is_same_v<T, Serve>) {
          move_limits(r.limits, notes);
          move_choice(r.choice, notes);
        } else if constexpr (std::is_same_v<T, Code>) {
          move_value(r.sprouts, r.helpers, "sprouts", "helpers", notes);
          move_limits(r.limits, notes);
          move_choice(r.choice, notes);
        } else if constexpr (std::is_same_v<T, GrowArgs>) {
          move_host(r, notes);
        } else if constexpr (std::is_same_v<T, Group>) {
          if (r.command)
            if (auto* join = std::get_if<GroupCommand::Join>(&r.command->value))
              move_value(join->grove, join->group, "grove", "group", notes);
        }
      },
      c.record);
}

// A group or grove command whose sub-command is kick.
GroupCommand::Kick* kick_of(Command& c) {
  auto* g = std::get_if<Group>(&c.record);
  if (!g || !g->command) return nullptr;
  return std::get_if<GroupCommand::Kick>(&g->command->value);
}

}  // namespace

std::string old_option_note(std::string_view old_name, std::string_view new_name) {
  return moved_word_note(fmt::format("--{}", old_name), fmt::format("--{}", new_name));
}

std::optional<std::string> old_command_note(std::string_view word) {
  for (const auto& row : old_command_word)
    if (word_text(row.old_word) == word)
      return moved_word_note(fmt::format("tovrin {}", word), fmt::format("tovrin {}", word_text(row.new_word)));
  return std::nullopt;
}

std::string old_kick_note(std::string_view typed_word) {
  return moved_word_note(fmt::format("tovrin {} kick", typed_word), "tovrin group remove");
}

bool is_commons_word(std::string_view text) {
  text = trim_white_space(text);
  constexpr std::string_view kCommons = "commons";
  if (text.size() != kCommons.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kCommons[i]) return false;
  }
  return true;
}

Command old_words_note(Command command, std::vector<std::string>& notes) {
  const Word typed = command.word;
  if (typed == Word::Group || typed == Word::Grove) {
    if (auto* kick = kick_of(command)) {
      // The kick note is the only note for the word, even when grove was typed.
      std::get<Group>(command.record).command->value = GroupCommand::Remove{kick->name, kick->who};
      notes.push_back(old_kick_note(word_text(typed)));
      command.word = Word::Group;
      return command;
    }
  }
  for (const auto& row : old_command_word) {
    if (row.old_word != typed) continue;
    notes.push_back(*old_command_note(word_text(typed)));
    command.word = row.new_word;
  }
  move_options(command, notes);
  return command;
}

}  // namespace tovrin::app
