// The conversation of `ask` and `chat` as far as the runner touches it (the
// model it talks to and its open kept-conversation file), and the starting
// state of the full-screen conversation view.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

/// One conversation's state: the model it talks to and, while one is open, the
/// file its turns are kept in (one per model).
struct TalkConversation {
  std::optional<std::string> model;
  std::optional<std::filesystem::path> kept_path;
  std::unique_ptr<std::FILE, FileCloser> kept_file;
};

/// The conversation now talking to `model`: the previous model's name and its
/// open kept-conversation file (closed) are dropped first. Never fails.
TalkConversation with_model(TalkConversation conversation, std::string model);

/// The conversation with the settings' chosen model, when the question
/// commands filled one in; else unchanged.
TalkConversation apply_model_option(TalkConversation conversation, const TalkSettings& settings);

/// One entry of the conversation view: who spoke and what.
struct ChatEntry {
  std::string role;
  std::string text;
  bool operator==(const ChatEntry&) const = default;
};

/// The full-screen conversation view's state.
struct ChatScreenState {
  std::optional<std::uint64_t> mark;
  std::uint64_t offset = 0;
  Place place;
  std::vector<ChatEntry> entries;
  std::string typing;
  std::optional<std::string> model;
  std::optional<std::string> notice;
  std::unordered_map<std::string, std::string> names;
  std::uint64_t budget = 0;  // millionths of a credit
  bool busy = false;
  ThinkLevel level = ThinkLevel::Low;
};

/// The view's starting state: the given place, model, level and budget,
/// everything else empty, none, zero or false. Pure.
ChatScreenState chat_screen_state_new(Place place, std::optional<std::string> model, ThinkLevel level,
                                      std::uint64_t budget);

}  // namespace tovrin::app
