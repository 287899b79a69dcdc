#include "network/net/mdns_wire.hpp"

#include <cstddef>

namespace tovrin::net {
namespace {

constexpr std::size_t kMdnsMaxPacket = 9000;
constexpr std::size_t kDnsMaxLabel = 63;
constexpr std::size_t kDnsMaxName = 255;  // on the wire, with the length bytes and the root
constexpr int kDnsMaxJumps = 32;

char dns_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::size_t dns_wire_length(const DnsName& name) {
  std::size_t n = 1;
  for (const auto& l : name) n += 1 + l.size();
  return n;
}

bool dns_name_fits(const DnsName& name) {
  for (const auto& l : name)
    if (l.empty() || l.size() > kDnsMaxLabel) return false;
  return dns_wire_length(name) <= kDnsMaxName;
}

void dns_put16(std::string& out, std::uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xff);
}
void dns_put32(std::string& out, std::uint32_t v) {
  dns_put16(out, std::uint16_t(v >> 16));
  dns_put16(out, std::uint16_t(v & 0xffff));
}
void dns_put_name(std::string& out, const DnsName& name) {
  for (const auto& l : name) {
    out += char(l.size());
    out += l;
  }
  out += '\0';
}

bool dns_put_record(std::string& out, const DnsRecord& r) {
  if (!dns_name_fits(r.name)) return false;
  dns_put_name(out, r.name);
  dns_put16(out, r.type);
  dns_put16(out, r.klass);
  dns_put32(out, r.ttl);
  std::string data;
  switch (r.type) {
    case kDnsPtr:
      if (!dns_name_fits(r.ptr)) return false;
      dns_put_name(data, r.ptr);
      break;
    case kDnsSrv:
      if (!dns_name_fits(r.srv.target)) return false;
      dns_put16(data, r.srv.priority);
      dns_put16(data, r.srv.weight);
      dns_put16(data, r.srv.port);
      dns_put_name(data, r.srv.target);
      break;
    case kDnsTxt:
      for (const auto& s : r.txt) {
        if (s.size() > 255) return false;
        data += char(s.size());
        data += s;
      }
      if (r.txt.empty()) data += '\0';  // an empty TXT record is one empty string
      break;
    case kDnsA: data.assign(reinterpret_cast<const char*>(r.a.data()), r.a.size()); break;
    case kDnsAaaa: data.assign(reinterpret_cast<const char*>(r.aaaa.data()), r.aaaa.size()); break;
    default: data = r.raw;
  }
  if (data.size() > 0xffff) return false;
  dns_put16(out, std::uint16_t(data.size()));
  out += data;
  return true;
}

// A cursor over a hostile packet: every read checks what is left.
class DnsPacketReader {
 public:
  explicit DnsPacketReader(std::string_view p) : p_(p) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = std::uint16_t((std::uint8_t(p_[pos_]) << 8) | std::uint8_t(p_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (std::uint32_t(hi) << 16) | lo;
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = p_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // A name at the cursor, following compression pointers within the whole packet.
  bool name(DnsName& out) { return name_at(pos_, out, true); }
  // A name inside a record's data, which must end within `end`.
  bool name_within(std::size_t end, DnsName& out) {
    std::size_t at = pos_;
    if (!name_at(at, out, true)) return false;
    return pos_ <= end;
  }

 private:
  bool name_at(std::size_t at, DnsName& out, bool advance) {
    out.clear();
    std::size_t wire = 1;
    std::size_t segment_start = at;  // a pointer must go before where its segment began
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= p_.size()) return false;
      const std::uint8_t len = std::uint8_t(p_[at]);
      if (len == 0) {
        if (!jumped && advance) pos_ = at + 1;
        return true;
      }
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size()) return false;
        const std::size_t target = (std::size_t(len & 0x3f) << 8) | std::uint8_t(p_[at + 1]);
        if (target >= segment_start || ++jumps > kDnsMaxJumps) return false;
        if (!jumped && advance) pos_ = at + 2;
        jumped = true;
        at = segment_start = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;  // the reserved label kinds
      if (at + 1 + len > p_.size()) return false;
      wire += 1 + len;
      if (wire > kDnsMaxName) return false;
      out.emplace_back(p_.substr(at + 1, len));
      at += 1 + len;
    }
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

bool dns_read_record(DnsPacketReader& in, DnsRecord& r) {
  std::uint16_t length = 0;
  if (!in.name(r.name) || !in.u16(r.type) || !in.u16(r.klass) || !in.u32(r.ttl) || !in.u16(length)) return false;
  if (in.left() < length) return false;
  const std::size_t end = in.pos() + length;
  switch (r.type) {
    case kDnsPtr:
      if (!in.name_within(end, r.ptr)) return false;
      break;
    case kDnsSrv:
      if (!in.u16(r.srv.priority) || !in.u16(r.srv.weight) || !in.u16(r.srv.port) ||
          !in.name_within(end, r.srv.target))
        return false;
      break;
    case kDnsTxt:
      while (in.pos() < end) {
        std::string_view len_byte, text;
        if (!in.bytes(1, len_byte)) return false;
        const std::size_t n = std::uint8_t(len_byte[0]);
        if (in.pos() + n > end || !in.bytes(n, text)) return false;
        r.txt.emplace_back(text);
      }
      break;
    case kDnsA: {
      std::string_view b;
      if (length != 4 || !in.bytes(4, b)) return false;
      for (std::size_t i = 0; i < 4; ++i) r.a[i] = std::uint8_t(b[i]);
      break;
    }
    case kDnsAaaa: {
      std::string_view b;
      if (length != 16 || !in.bytes(16, b)) return false;
      for (std::size_t i = 0; i < 16; ++i) r.aaaa[i] = std::uint8_t(b[i]);
      break;
    }
    default: {
      std::string_view b;
      if (!in.bytes(length, b)) return false;
      r.raw.assign(b);
    }
  }
  return in.pos() == end;
}

}  // namespace

std::string dns_name_text(const DnsName& name) {
  std::string out;
  for (const auto& l : name) {
    for (char c : l) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

std::optional<DnsName> dns_name_parse(std::string_view text) {
  DnsName out;
  std::string label;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      label += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (label.empty()) return std::nullopt;
      out.push_back(std::move(label));
      label.clear();
    } else {
      label += c;
    }
  }
  if (escaped) return std::nullopt;
  if (!label.empty()) out.push_back(std::move(label));
  if (out.empty() || !dns_name_fits(out)) return std::nullopt;
  return out;
}

bool dns_name_equal(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (dns_lower(a[i][j]) != dns_lower(b[i][j])) return false;
  }
  return true;
}

std::optional<std::string> dns_message_write(const DnsMessage& m) {
  std::string out;
  dns_put16(out, m.id);
  dns_put16(out, m.flags);
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return std::nullopt;
    dns_put16(out, std::uint16_t(n));
  }
  for (const auto& q : m.questions) {
    if (!dns_name_fits(q.name)) return std::nullopt;
    dns_put_name(out, q.name);
    dns_put16(out, q.type);
    dns_put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (!dns_put_record(out, r)) return std::nullopt;
  if (out.size() > kMdnsMaxPacket) return std::nullopt;
  return out;
}

std::optional<DnsMessage> dns_message_read(std::string_view packet) {
  if (packet.size() > kMdnsMaxPacket) return std::nullopt;
  DnsPacketReader in(packet);
  DnsMessage m;
  std::uint16_t counts[4] = {};
  if (!in.u16(m.id) || !in.u16(m.flags)) return std::nullopt;
  for (auto& c : counts)
    if (!in.u16(c)) return std::nullopt;
  // A question takes at least 5 bytes and a record 11: counts past what is left are lies.
  const std::size_t least = std::size_t(counts[0]) * 5 + (std::size_t(counts[1]) + counts[2] + counts[3]) * 11;
  if (least > in.left()) return std::nullopt;
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    if (!in.name(q.name) || !in.u16(q.type) || !in.u16(q.klass)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s)
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      DnsRecord r;
      if (!dns_read_record(in, r)) return std::nullopt;
      sections[s]->push_back(std::move(r));
    }
  return m;
}

}  // namespace tovrin::net
