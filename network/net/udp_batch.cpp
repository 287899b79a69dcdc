// Batched UDP sends and receives on Linux: sendmmsg/recvmmsg, UDP GSO and GRO.
#include "network/net/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tovrin::net {

namespace {

// The kernel's own bound on segments in one send (UDP_MAX_SEGMENTS; 64 on older kernels),
// and room under the largest IP payload for the whole run.
constexpr std::size_t kGsoSegmentsMax = 64;
constexpr std::size_t kGsoBytesMax = 65000;

struct OutMessage {
  std::size_t first;  // index of its first packet
  std::size_t packets;
  std::size_t bytes;
  std::uint16_t segment;  // 0: one packet, no segmentation
};

// Groups the packets from `from` on into messages: with segmentation, runs of packets of
// one size (the last of a run may be shorter); without, one packet each.
std::size_t plan_messages(const UdpSendBatch& b, std::size_t from, bool gso, std::array<OutMessage, kUdpBatchMax>& out) {
  const auto& lens = b.lens();
  std::size_t n = 0, i = from;
  while (i < lens.size()) {
    OutMessage m{i, 1, lens[i], 0};
    if (gso) {
      std::size_t seg = lens[i];
      while (m.first + m.packets < lens.size() && m.packets < kGsoSegmentsMax) {
        std::size_t next = lens[m.first + m.packets];
        // A shorter packet may end a run of equal ones, but never makes one with a larger
        // packet before it: that one may be a path MTU probe, larger than the path takes.
        if (next > seg || (next < seg && m.packets < 2) || m.bytes + next > kGsoBytesMax) break;
        m.bytes += next;
        ++m.packets;
        if (next < seg) break;  // a shorter packet ends the run
      }
      if (m.packets > 1) m.segment = std::uint16_t(seg);
    }
    out[n++] = m;
    i += m.packets;
  }
  return n;
}

std::size_t offset_of(const UdpSendBatch& b, std::size_t packet) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < packet; ++i) at += b.lens()[i];
  return at;
}

}  // namespace

void UdpSendBatch::add(std::size_t len, const boost::asio::ip::udp::endpoint& to) {
  if (lens_.empty()) to_ = to;
  lens_.push_back(len);
  used_ += len;
}

bool udp_enable_gro(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t udp_send_batch(int fd, UdpOffload& offload, const UdpSendBatch& b) {
  std::array<OutMessage, kUdpBatchMax> plan;
  std::array<mmsghdr, kUdpBatchMax> hdrs;
  std::array<iovec, kUdpBatchMax> iovs;
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kUdpBatchMax> controls;
  std::size_t done = 0, sent = 0;
  bool unsegmented_once = false;
  while (done < b.count()) {
    std::size_t n = plan_messages(b, done, offload.gso && !unsegmented_once, plan);
    unsegmented_once = false;
    std::size_t at = offset_of(b, done);
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i].iov_base = const_cast<std::uint8_t*>(b.data() + at);
      iovs[i].iov_len = plan[i].bytes;
      at += plan[i].bytes;
      msghdr& h = hdrs[i].msg_hdr;
      std::memset(&h, 0, sizeof h);
      h.msg_name = const_cast<void*>(static_cast<const void*>(b.to().data()));
      h.msg_namelen = socklen_t(b.to().size());
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      if (plan[i].segment) {
        h.msg_control = controls[i].data();
        h.msg_controllen = controls[i].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t seg = plan[i].segment;
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
    }
    int r = sendmmsg(fd, hdrs.data(), unsigned(n), 0);
    if (r > 0) {
      for (int i = 0; i < r; ++i) {
        done += plan[std::size_t(i)].packets;
        sent += plan[std::size_t(i)].packets;
      }
      continue;
    }
    int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;  // full: the rest is lost
    if (err == EMSGSIZE && plan[0].segment) {
      unsegmented_once = true;  // the run is too large for the path: its packets one by one
      continue;
    }
    if ((err == EIO || err == EINVAL) && plan[0].segment) {
      // This kernel, device or socket won't segment: packet by packet from now on.
      offload.gso = false;
      ++offload.gso_refusals;
      continue;
    }
    done += plan[0].packets;  // this one can't go (an ICMP error, too large): skip it
  }
  return sent;
}

struct UdpReceiveBatch::Slots {
  Slots(std::size_t count, std::size_t size)
      : buffers(std::make_unique_for_overwrite<std::uint8_t[]>(count * size)), hdrs(count), iovs(count), names(count), controls(count), slot_size(size) {}
  std::unique_ptr<std::uint8_t[]> buffers;  // not zeroed: pages are touched only as datagrams fill them
  std::vector<mmsghdr> hdrs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> names;
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls;
  std::vector<boost::asio::ip::udp::endpoint> froms;
  std::size_t slot_size;
};

// With coalescing one datagram may hold dozens of packets, up to the largest UDP payload;
// without, our peers' packets are at most kUdpPacketMax, and anything larger is cut
// (and dropped, as the kernel marks it).
UdpReceiveBatch::UdpReceiveBatch(bool gro) : slots_(std::make_unique<Slots>(gro ? 16 : 32, gro ? 65536 : 2048)) {}

UdpReceiveBatch::~UdpReceiveBatch() = default;

std::size_t UdpReceiveBatch::capacity() const { return slots_->hdrs.size(); }

int UdpReceiveBatch::read(int fd) {
  Slots& s = *slots_;
  std::size_t count = s.hdrs.size();
  for (std::size_t i = 0; i < count; ++i) {
    s.iovs[i].iov_base = s.buffers.get() + i * s.slot_size;
    s.iovs[i].iov_len = s.slot_size;
    msghdr& h = s.hdrs[i].msg_hdr;
    std::memset(&h, 0, sizeof h);
    h.msg_name = &s.names[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &s.iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = s.controls[i].bytes;
    h.msg_controllen = sizeof s.controls[i].bytes;
  }
  packets_.clear();
  int r;
  do {
    r = recvmmsg(fd, s.hdrs.data(), unsigned(count), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  s.froms.resize(std::size_t(r));
  for (std::size_t i = 0; i < std::size_t(r); ++i) {
    const msghdr& h = s.hdrs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;
    auto& from = s.froms[i];
    std::size_t namelen = std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_in6));
    std::memcpy(from.data(), &s.names[i], namelen);
    from.resize(namelen);
    std::size_t len = s.hdrs[i].msg_len, segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) segment = std::size_t(seg);
      }
    }
    const std::uint8_t* base = s.buffers.get() + i * s.slot_size;
    for (std::size_t at = 0; at < len; at += segment)
      packets_.push_back({base + at, std::min(segment, len - at), &from});
  }
  return r;
}

}  // namespace tovrin::net
