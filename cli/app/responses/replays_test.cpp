#include "cli/app/responses/replays.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>

#include "base/encodings.hpp"
#include "base/json.hpp"

namespace tovrin::app {
namespace {

using tovrin::json::Json;

Json reasoning() { return Json{{"type", "reasoning"}, {"summary", Json::array()}}; }
Json call(const char* id) { return Json{{"type", "function_call"}, {"call_id", id}, {"name", "n"}, {"arguments", "{}"}}; }
Json message(const char* text) {
  return Json{{"type", "message"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}

TEST(Replays, KeepsOnlyAnswersWithReasoningUnderTheirCallsOrText) {
  ReplayStore store(responses_replay_dialect());
  store.remember("k", {call("A"), message("x")});  // no reasoning: not kept
  EXPECT_EQ(store.size(), 0u);
  store.remember("k", {reasoning(), call("A"), call("B")});
  store.remember("k", {reasoning(), message("first"), message("second\n")});
  auto snap = store.snapshot("k");
  ASSERT_TRUE(snap.calls.contains("A"));
  EXPECT_EQ(snap.calls["A"], snap.calls["B"]);  // one kept answer, shared
  EXPECT_TRUE(snap.texts.contains(replay_text_hash("first\n\nsecond")));
  // A later answer with the same call id replaces the earlier one under it.
  store.remember("k", {reasoning(), call("B")});
  snap = store.snapshot("k");
  EXPECT_EQ(snap.calls["B"]->size(), 2u);
  EXPECT_EQ(snap.calls["A"]->size(), 3u);
  // Neither calls nor text: nothing to find, but the entry is made.
  store.remember("other", {reasoning()});
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.snapshot("other").calls.empty());
  store.forget("k");
  EXPECT_TRUE(store.snapshot("k").calls.empty());
  EXPECT_EQ(store.size(), 1u);
}

TEST(Replays, SixteenKeysAtMostOldestMadeGoesFirst) {
  ReplayStore store(responses_replay_dialect());
  for (int i = 0; i < 16; ++i) store.remember("key" + std::to_string(i), {reasoning(), call("c")});
  store.remember("key0", {reasoning(), call("d")});  // used last, still the oldest made
  store.remember("key16", {reasoning(), call("c")});
  EXPECT_EQ(store.size(), 16u);
  EXPECT_TRUE(store.snapshot("key0").calls.empty());
  EXPECT_FALSE(store.snapshot("key1").calls.empty());
  EXPECT_FALSE(store.snapshot("key16").calls.empty());
}

TEST(Replays, AnEntryPast4095KeysStartsOver) {
  ReplayEntry entry{.key = "k"};
  std::vector<Json> many{reasoning()};
  for (int i = 0; i < 4096; ++i) many.push_back(call(std::to_string(i).c_str()));
  replay_entry_fill(entry, many, responses_replay_dialect());
  EXPECT_EQ(entry.calls.size(), 4096u);
  replay_entry_fill(entry, {reasoning(), call("new")}, responses_replay_dialect());
  EXPECT_EQ(entry.calls.size(), 1u);
  EXPECT_TRUE(entry.calls.contains("new"));
}

TEST(Replays, TextHashIsSipHashOverTheTextAndOneFFByte) {
  const std::array<std::uint8_t, 1> ff{0xFF};
  EXPECT_EQ(replay_text_hash(""), siphash13(0, 0, std::span<const std::uint8_t>(ff)));
  const std::array<std::uint8_t, 3> ab{'a', 'b', 0xFF};
  EXPECT_EQ(replay_text_hash("ab"), siphash13(0, 0, std::span<const std::uint8_t>(ab)));
  EXPECT_NE(replay_text_hash("ab"), replay_text_hash("ab "));
}

}  // namespace
}  // namespace tovrin::app
