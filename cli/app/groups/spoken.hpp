// Spoken codes: a number and two words a person reads out ("47 river lantern"),
// the word list they come from, and the exchange through tovrin's meeting point by
// which two computers that both know the words agree on a key, so the owner's
// computer can pass the joining one its invite link sealed under that key. The
// meeting point sees the number and the exchange's shares, never the words.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "network/rings-core/pake.hpp"

namespace tovrin::app::groups {

/// A code as read out: a number from 1 to 999 and two words of the list, as the
/// list spells them.
struct SpokenCode {
  std::uint16_t number = 0;
  std::string word1;
  std::string word2;
  bool operator==(const SpokenCode&) const = default;
};
/// "47 river lantern". Pure.
std::string spoken_code_text(const SpokenCode& code);

/// A typed word that was taken for another list word (not only by letter case).
struct SpokenCorrection {
  std::string typed;
  std::string word;
  bool operator==(const SpokenCorrection&) const = default;
};

/// A typed code read, with what its words were taken for.
struct SpokenTyped {
  SpokenCode code;
  std::vector<SpokenCorrection> corrections;
};

/// The list as built into the program: one word a line, each line ending in a line feed.
std::string_view spoken_words_text();
/// The word list: 2,048 words, sorted, no two sharing their first four letters.
/// Built once, read without locks afterwards.
const std::vector<std::string_view>& spoken_words();
/// The list word for a typed word: the same word in any ASCII case, or the first
/// list word of 4 letters or more that begins with its first four letters. Pure.
std::optional<std::string_view> spoken_word_lookup(std::string_view word);
/// The list word for a typed word, a correction appended when it differs from the
/// typed one other than by ASCII case; else the error that the word isn't one of
/// tovrin's words. Pure.
Result<std::string> spoken_word_check(std::string_view typed, std::vector<SpokenCorrection>& corrections);
/// Reads typed text: three pieces split at white space, commas and hyphens, the
/// first all digits, the second without a digit. Nothing when the text isn't
/// shaped like a spoken code (it may be something else); an error for a number
/// outside 1 to 999 or a word that isn't on the list. Pure.
Result<std::optional<SpokenTyped>> spoken_code_parse(std::string_view text);
/// Two different words from the secure random source.
std::pair<std::string, std::string> spoken_words_pick();

/// SHA-256 of "tovrin/spoken/v1/{role}/{number}": each side's identity in the
/// exchange. Pure.
rings::Fixed<32> spoken_identity(std::string_view role, unsigned number);
/// The exchange's context on both sides.
inline constexpr std::string_view kSpokenContext = "tovrin/spoken/v1";
/// The exchange's password: the two words joined by one space. Pure.
std::string spoken_password(const SpokenCode& code);
/// The keys from the other side's share, with the joiner's and then the owner's
/// identity of this number; nothing for an unusable share. Pure.
std::optional<rings::PakeKeys> spoken_pake_finish(const rings::PakeState& state, const rings::Fixed<32>& share,
                                                  unsigned number);
/// A share from JSON: a string of hexadecimal digits for exactly 32 bytes. Pure.
std::optional<rings::Fixed<32>> share_from_json(const json::Json* value);
/// A 12-byte random nonce, then the message sealed under the seal key with
/// ChaCha20-Poly1305 (IETF), no associated data.
std::string pake_seal(const rings::PakeKeys& keys, std::string_view message);
/// The message back, or nothing when the bytes are short or don't open. Pure.
std::optional<std::string> pake_open(const rings::PakeKeys& keys, std::string_view sealed);

/// `TOVRIN_MEET` when set and not empty, else the central server; no trailing '/'.
std::string meeting_point_address();
/// A refusal's words: the body's {"error":{"message":...}} made safe for a
/// terminal, else "it answered {status} {reason}". Pure.
std::string meeting_point_error_text(const http::Response& answer);
/// A request that got no answer, with the context that names the meeting point.
Error meeting_point_reach_error(Error error, std::string_view address);

/// The meeting point's client. Requests carry no credentials, but its tokens hold
/// a code; so it follows no redirect and speaks plain http only to this computer.
struct MeetingPoint {
  std::string address;
  std::shared_ptr<http::Client> http;
  /// Each request's whole limit.
  static constexpr std::chrono::seconds kRequestLimit{45};
  /// The request to `path` (which starts with '/'), the token as its query
  /// parameter when given, a JSON body when given.
  http::Request request(std::string method, std::string_view path, std::optional<std::string> token = std::nullopt,
                        std::optional<std::string> body = std::nullopt) const;
  /// Sends it; a request that got no answer comes back as `meeting_point_reach_error`.
  Task<Result<http::Response>> send(http::Request request) const;
};
/// The client at `address`; an address that isn't https (or http to this
/// computer) is refused.
Result<MeetingPoint> meeting_point_client(boost::asio::any_io_executor executor, std::string address);

/// A code opened at the meeting point by the owner's side.
struct SpokenOpened {
  SpokenCode code;
  std::string token;   // the owner's; never shown
  unsigned open_s = 600;
  rings::PakeState state;
};
/// Picks two words, starts the exchange as the owner and opens a code.
Task<Result<SpokenOpened>> spoken_code_open(const MeetingPoint& meet);

/// How long the owner's side waits for a joiner at most.
inline constexpr std::chrono::seconds kSpokenOwnerLife{630};
/// The owner's side asks again at once after a "not yet" the meeting point held
/// this long; a quicker one waits out the rest of it. A request that got no
/// answer is asked again after the retry pause.
inline constexpr std::chrono::seconds kSpokenOwnerPause{1};
inline constexpr std::chrono::seconds kSpokenRetryPause{2};
/// The owner's side: waits for a joiner's share, finishes the exchange and leaves
/// `message` sealed for it. True when a computer gave the code (the message was
/// left, or the joiner's share was unusable and the code closed); false when
/// nobody came before the code closed, or `life` passed (a held request ends then too).
/// A wait whose last ask still couldn't reach the meeting point when `life` passed
/// ends with that failure instead.
Task<Result<bool>> spoken_owner_wait(MeetingPoint meet, unsigned number, std::string token, rings::PakeState state,
                                     std::string message,
                                     std::chrono::steady_clock::duration life = kSpokenOwnerLife);
/// Closes a code the owner no longer waits on; the answer isn't read.
Task<void> spoken_code_close(const MeetingPoint& meet, unsigned number, std::string token);

/// How long the joining side waits for the sealed link after presenting its share,
/// and the least time between two asks that got "not yet".
inline constexpr std::chrono::seconds kSpokenJoinerLife{120};
inline constexpr std::chrono::seconds kSpokenJoinerPause{2};
/// The joining side: prints what typed words were taken for and that it meets the
/// other computer (standard error), presents its share, waits for the sealed link
/// and opens it. Gives the link the owner's computer sent. Its wait for the link ends
/// `life` after the share was presented, a held request included.
Task<Result<InviteLink>> spoken_link_fetch(SpokenTyped typed,
                                           std::chrono::steady_clock::duration life = kSpokenJoinerLife);

/// The owner's side while `group invite --spoken` waits: the task's result once
/// it ended, and when a computer gave the code.
struct SpokenWatch {
  unsigned number = 0;
  std::mutex lock;                    // guards `ended`
  std::optional<Result<bool>> ended;  // set by the task
  bool seen = false;                  // the task's end was looked at
  std::optional<std::chrono::steady_clock::time_point> given_at;
};
/// What the wait makes of the spoken task at one tick.
enum class SpokenTick { waiting, closed, given_no_join };
/// One tick of the wait: a first look at the task's end prints what it means
/// (standard error for a failure, standard output otherwise); then whether the
/// wait is over. `now` is the tick's time.
SpokenTick spoken_watch_tick(SpokenWatch& watch, std::chrono::steady_clock::time_point now);
/// The meeting point's client at its address and a code opened there.
Task<Result<std::pair<MeetingPoint, SpokenOpened>>> spoken_invite_open(boost::asio::any_io_executor executor);
/// The invite's lines for a spoken code: what to read out, what to type, how long.
std::string spoken_invite_lines(const SpokenOpened& opened);
/// The owner's wait as a task of the invite: its result goes to `watch` unless
/// `over` stopped it first.
Task<void> spoken_invite_task(MeetingPoint meet, SpokenOpened opened, std::string link,
                              std::shared_ptr<SpokenWatch> watch, StopSignal over);
/// The invite's last line when no computer joined by the spoken code.
std::string spoken_invite_outcome_line(std::string_view group, unsigned number, bool stopped, bool given_no_join);
/// How long after a computer gave the code a join must show.
inline constexpr std::chrono::seconds kSpokenJoinGrace{60};

}  // namespace tovrin::app::groups
