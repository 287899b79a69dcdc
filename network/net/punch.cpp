// Writing and reading the small UDP notes and the relay's call.
#include "network/net/punch.hpp"

#include <algorithm>
#include <cstring>

namespace tovrin::net {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kNoteMagic[5] = {0, 't', 'v', 'r', 'n'};
constexpr std::size_t kNoteHead = sizeof kNoteMagic + 1;

std::string note_head(NoteKind kind) {
  std::string out(reinterpret_cast<const char*>(kNoteMagic), sizeof kNoteMagic);
  out.push_back(char(kind));
  return out;
}

template <std::size_t N>
void append_bytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

template <std::size_t N>
std::array<std::uint8_t, N> take_bytes(const std::uint8_t* at) {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), at, N);
  return out;
}

bool role_ok(std::uint8_t r) { return r == std::uint8_t(PunchRole::dialler) || r == std::uint8_t(PunchRole::dialled); }

}  // namespace

std::string socket_addr_text(const UdpAddr& a) {
  // Appended piece by piece: g++ 12 at -O2 warns falsely on "[" + std::string&&.
  std::string out;
  if (a.address().is_v6()) out += '[';
  out += a.address().to_string();
  if (a.address().is_v6()) out += ']';
  out += ':';
  out += std::to_string(a.port());
  return out;
}

std::optional<UdpAddr> socket_addr_parse(std::string_view text) {
  std::string host;
  std::string_view port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long p = std::stoul(std::string(port));
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec || (ip.is_v6() && !text.starts_with("["))) return std::nullopt;
  return UdpAddr(ip, std::uint16_t(p));
}

std::string note_where(const NoteId& id) {
  std::string out = note_head(NoteKind::where);
  append_bytes(out, id);
  return out;
}

std::string note_here(const NoteId& id, const UdpAddr& seen) {
  std::string out = note_head(NoteKind::here);
  append_bytes(out, id);
  out += socket_addr_text(seen);
  return out;
}

std::string note_probe(const PunchToken& token, PunchRole from, bool answer) {
  std::string out = note_head(answer ? NoteKind::probe_answer : NoteKind::probe);
  append_bytes(out, token);
  out.push_back(char(from));
  return out;
}

bool is_note(const std::uint8_t* data, std::size_t len) {
  return len >= kNoteHead && std::memcmp(data, kNoteMagic, sizeof kNoteMagic) == 0;
}

std::optional<Note> note_read(const std::uint8_t* data, std::size_t len) {
  if (!is_note(data, len)) return std::nullopt;
  Note n;
  const std::uint8_t* body = data + kNoteHead;
  std::size_t size = len - kNoteHead;
  switch (data[sizeof kNoteMagic]) {
    case std::uint8_t(NoteKind::where):
      if (size != sizeof(NoteId)) return std::nullopt;
      n.kind = NoteKind::where;
      n.id = take_bytes<12>(body);
      return n;
    case std::uint8_t(NoteKind::here): {
      if (size <= sizeof(NoteId) || size > sizeof(NoteId) + 64) return std::nullopt;
      n.kind = NoteKind::here;
      n.id = take_bytes<12>(body);
      n.seen = socket_addr_parse(std::string_view(reinterpret_cast<const char*>(body) + 12, size - 12));
      if (!n.seen) return std::nullopt;
      return n;
    }
    case std::uint8_t(NoteKind::probe):
    case std::uint8_t(NoteKind::probe_answer):
      if (size != sizeof(PunchToken) + 1 || !role_ok(body[16])) return std::nullopt;
      n.kind = NoteKind(data[sizeof kNoteMagic]);
      n.token = take_bytes<16>(body);
      n.role = PunchRole(body[16]);
      return n;
    default:
      return std::nullopt;
  }
}

std::string punch_call_write(const PunchCall& call) {
  std::string out;
  append_bytes(out, call.token);
  out.push_back(call.answer ? 1 : 0);
  for (std::size_t i = 0; i < call.addrs.size() && i < kPunchAddrsMax; ++i) {
    if (i) out += ' ';
    out += socket_addr_text(call.addrs[i]);
  }
  return out;
}

std::optional<PunchCall> punch_call_read(std::string_view payload) {
  if (payload.size() < sizeof(PunchToken) + 1) return std::nullopt;
  PunchCall call;
  call.token = take_bytes<16>(reinterpret_cast<const std::uint8_t*>(payload.data()));
  std::uint8_t flag = std::uint8_t(payload[16]);
  if (flag > 1) return std::nullopt;
  call.answer = flag == 1;
  std::string_view rest = payload.substr(17);
  while (!rest.empty()) {
    if (call.addrs.size() == kPunchAddrsMax) return std::nullopt;
    auto space = rest.find(' ');
    auto a = socket_addr_parse(rest.substr(0, space));
    if (!a) return std::nullopt;
    call.addrs.push_back(*a);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
    if (rest.empty()) return std::nullopt;  // a trailing space
  }
  return call;
}

bool punch_target_ok(const UdpAddr& a) {
  if (a.port() == 0) return false;
  const auto ip = a.address();
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()) return false;
  return true;
}

}  // namespace tovrin::net
