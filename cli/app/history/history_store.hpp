// The history store: every kept conversation of ask and chat (history/) and
// every task of tovrin code (code/sessions/), read into one numbered list,
// newest first, that `history N` and `chat --continue N` both count in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::app {

/// One kept conversation or task as the history lists it.
struct HistoryItem {
  std::filesystem::path path;
  std::string first;  // the first question, or the task's first message
  std::string place;  // where it ran, in words
  std::optional<std::string> name;  // a task's name; none for a conversation
  std::uint64_t at_ms = 0;
  std::uint64_t count = 0;  // questions asked, or model steps taken
  std::uint64_t spent = 0;  // millionths of a credit
  bool is_task = false;
};

/// `history` in the home folder.
std::filesystem::path history_dir(const std::filesystem::path& home);

/// Every kept conversation (with a "conversation" and a "question" record) and
/// task (with a "task" record), newest first; equal times by the greater path
/// first. Position n (from 1) is the N of `history N`. Never fails: what can't
/// be read, or opened with the process key, is left out. Blocking.
std::vector<HistoryItem> history_list(const std::filesystem::path& home);

}  // namespace tovrin::app
