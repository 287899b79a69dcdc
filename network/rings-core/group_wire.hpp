// The private groups' wire messages: pairing, joining by invite or link, the
// signed member lists and give-and-take counts, as compact JSON objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tovrin::rings {

struct PairStart { std::string share; };
struct PairReply { std::string session; std::string share; std::string confirm; };
struct PairFinish { std::string session; std::string label; std::string addr; std::string confirm; };
struct PairDone { std::string roster; std::string confirm; };
struct RosterReply { std::string roster; };
struct JoinRequest { std::string secret; std::string label; std::string addr; };
struct LinkStart { std::string id; std::string share; };
struct LinkReply { std::string session; std::string share; std::string confirm; std::string group; };
struct Lists { std::vector<std::string> lists; };
struct DayCounts {
  std::uint64_t for_them = 0;
  std::uint64_t for_you = 0;
  bool operator==(const DayCounts&) const = default;
};
/// A friend's counts by day number (whole UTC days since 1970).
using GiveTakeDays = std::map<std::uint32_t, DayCounts>;
/// Computers by node id (64 lowercase hex digits), then friend labels, then
/// days, each in ascending order.
struct GiveAndTake {
  std::map<std::string, std::map<std::string, GiveTakeDays>> computers;
  bool operator==(const GiveAndTake&) const = default;
};

/// Writers append the message's compact JSON, keys in the listed order.
void write_pair_start(std::string& out, const PairStart& m);
void write_join_request(std::string& out, const JoinRequest& m);
// The generic spellings `group_message_text` reaches them by.
inline void write(std::string& out, const PairStart& m) { write_pair_start(out, m); }
inline void write(std::string& out, const JoinRequest& m) { write_join_request(out, m); }
void write(std::string& out, const PairReply& m);
void write(std::string& out, const PairFinish& m);
void write(std::string& out, const PairDone& m);
void write(std::string& out, const RosterReply& m);
void write(std::string& out, const LinkStart& m);
void write(std::string& out, const LinkReply& m);
void write(std::string& out, const Lists& m);
void write(std::string& out, const DayCounts& m);
void write(std::string& out, const GiveAndTake& m);

/// Reads a message from JSON text: unknown keys skipped, a listed key missing,
/// repeated or of the wrong type makes it unreadable.
template <class T>
Result<T> group_message_read(std::string_view text);
/// The same from an already parsed value (PairReply, PairDone, LinkReply).
template <class T>
Result<T> group_message_from(const nlohmann::json& value);

/// The message's compact JSON as a new string.
template <class T>
std::string group_message_text(const T& m) {
  std::string out;
  write(out, m);
  return out;
}

}  // namespace tovrin::rings
