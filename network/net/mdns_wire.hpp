// DNS messages as mDNS carries them: the few record types service discovery uses
// (A, AAAA, PTR, SRV, TXT), written uncompressed and read from packets that anyone
// on the network may have sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::net {

inline constexpr std::uint16_t kDnsA = 1;
inline constexpr std::uint16_t kDnsPtr = 12;
inline constexpr std::uint16_t kDnsTxt = 16;
inline constexpr std::uint16_t kDnsAaaa = 28;
inline constexpr std::uint16_t kDnsSrv = 33;
inline constexpr std::uint16_t kDnsAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
/// The top bit of a record's class: "flush what you cached for this name and type".
inline constexpr std::uint16_t kDnsCacheFlush = 0x8000;
/// The top bit of a question's class: the asker wants a unicast answer.
inline constexpr std::uint16_t kDnsUnicastAnswer = 0x8000;
/// The flags of a response: QR and AA.
inline constexpr std::uint16_t kDnsResponseFlags = 0x8400;

/// A name is a list of labels ("tovrin host 0123", "_tovrin-host", "_udp", "local");
/// labels may hold any byte but are at most 63 bytes, the name at most 255 on the wire.
using DnsName = std::vector<std::string>;

/// "a.b.c." from labels; a '.' or '\' inside a label is escaped with '\'.
std::string dns_name_text(const DnsName& name);
/// Labels from that text (a trailing '.' optional); nothing for an empty label or one
/// or a name too long.
std::optional<DnsName> dns_name_parse(std::string_view text);
/// Names compare without regard to ASCII letter case.
bool dns_name_equal(const DnsName& a, const DnsName& b);

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // with kDnsUnicastAnswer maybe set
};

struct DnsSrv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // with kDnsCacheFlush maybe set
  std::uint32_t ttl = 0;
  // The data, as its type says: PTR's name, SRV, TXT's strings, A's or AAAA's bytes;
  // any other type keeps its bytes in `raw`.
  DnsName ptr;
  DnsSrv srv;
  std::vector<std::string> txt;
  std::array<std::uint8_t, 4> a{};
  std::array<std::uint8_t, 16> aaaa{};
  std::string raw;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

/// The wire form, no name compression. Nothing when a name or a TXT string is too
/// long for its field or the message passes 9,000 bytes (mDNS's largest).
std::optional<std::string> dns_message_write(const DnsMessage& message);
/// Reads a packet. Hostile input is expected: every length is checked against what is
/// left, a compression pointer must point backwards to a label seen before and a name
/// follows at most 32 of them, and counts that can't fit the packet end the reading.
/// Nothing for a packet that breaks any rule.
std::optional<DnsMessage> dns_message_read(std::string_view packet);

}  // namespace tovrin::net
