// The small UDP notes that share the endpoint's sockets with QUIC, and the call a dial
// sends through a relay so that two computers behind routers open a direct path.
//
// A note begins with the five bytes 00 74 76 72 6e ("\0tvrn"), then a kind byte:
//   1 where (to a relay's UDP port): a 12-byte transaction id
//   2 here (from the relay): the transaction id, then the address the note came from, as
//     text ("203.0.113.7:40112", "[2001:db8::1]:40112")
//   3 probe (both sides of a punch, to each other's addresses): the punch's 16-byte
//     token, then the sender's role (1 the dialler, 2 the computer dialled)
//   4 probe answer (to where a probe came from): the token, then the answerer's role
// A QUIC packet never starts so by chance: one whose first byte is 0 (a short header
// with the fixed bit greased away) carries a connection id next, which is looked up
// first.
//
// The call (relay frames 7 and 8, relay_client.hpp): the punch's token, one byte (0 a
// call, 1 the answer to one), then the sender's addresses as text, one space between
// two, at most `kPunchAddrsMax`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/net/quic.hpp"

namespace tovrin::net {

/// An address as the notes, the calls and the endpoint address JSON write it.
std::string socket_addr_text(const UdpAddr& a);
/// "1.2.3.4:5" or "[::1]:5" exactly; nothing for anything else.
std::optional<UdpAddr> socket_addr_parse(std::string_view text);

using NoteId = std::array<std::uint8_t, 12>;
using PunchToken = std::array<std::uint8_t, 16>;

enum class NoteKind : std::uint8_t { where = 1, here = 2, probe = 3, probe_answer = 4 };
enum class PunchRole : std::uint8_t { dialler = 1, dialled = 2 };

inline constexpr std::size_t kPunchAddrsMax = 8;

std::string note_where(const NoteId& id);
std::string note_here(const NoteId& id, const UdpAddr& seen);
/// A probe (`answer` false) or a probe answer.
std::string note_probe(const PunchToken& token, PunchRole from, bool answer);

struct Note {
  NoteKind kind = NoteKind::where;
  NoteId id{};                  // where, here
  std::optional<UdpAddr> seen;  // here
  PunchToken token{};           // probe, probe answer
  PunchRole role = PunchRole::dialler;
};
/// Whether the datagram begins as a note does.
bool is_note(const std::uint8_t* data, std::size_t len);
/// The note, or nothing when the datagram is none or is malformed.
std::optional<Note> note_read(const std::uint8_t* data, std::size_t len);

struct PunchCall {
  PunchToken token{};
  bool answer = false;
  std::vector<UdpAddr> addrs;
  bool operator==(const PunchCall&) const = default;
};
/// The first `kPunchAddrsMax` addresses are written; the rest are left out.
std::string punch_call_write(const PunchCall& call);
/// Nothing unless every byte is as written (at most `kPunchAddrsMax` addresses).
std::optional<PunchCall> punch_call_read(std::string_view payload);

/// Whether an address another computer names may be sent probes: a unicast address
/// with a port (not unspecified, multicast or broadcast).
bool punch_target_ok(const UdpAddr& a);

}  // namespace tovrin::net
