// The real mDNS link: one UDP socket on port 5353, shared with the other responders of
// this computer (address reuse), joined to 224.0.0.251 on each interface that takes
// multicast, and an eventfd that ends a wait early.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "network/net/mdns.hpp"

namespace tovrin::net {
namespace {

namespace ip = boost::asio::ip;
constexpr std::uint16_t kSystemMdnsPort = 5353;
constexpr const char* kMdnsGroupV4 = "224.0.0.251";

// The interfaces that take multicast (loopback aside), with their IPv4 addresses.
std::map<int, std::vector<ip::address_v4>> multicast_interfaces() {
  std::map<int, std::vector<ip::address_v4>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out[int(index)].push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
  }
  freeifaddrs(list);
  return out;
}

class SystemMdnsLink final : public MdnsLink {
 public:
  SystemMdnsLink(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~SystemMdnsLink() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  void send(std::string_view packet, std::optional<int> interface) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSystemMdnsPort);
    inet_pton(AF_INET, kMdnsGroupV4, &to.sin_addr);
    std::vector<int> targets;
    if (interface) targets.push_back(*interface);
    else
      for (const auto& [index, _] : multicast_interfaces()) targets.push_back(index);
    for (int index : targets) {
      ip_mreqn via{};
      via.imr_ifindex = index;
      if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
      (void)::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void send_to(std::string_view packet, const UdpAddr& to, int) override {
    if (!to.address().is_v4()) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(to.port());
    sin.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    (void)::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }

  std::optional<MdnsHeard> receive(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, int(std::min<std::int64_t>(timeout.count(), 60'000)));
    if (n <= 0) return std::nullopt;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)::read(wake_fd_, &count, sizeof count);
      return std::nullopt;
    }
    if (!(fds[0].revents & POLLIN)) return std::nullopt;
    char buffer[9000];
    char control[256];
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (got < 0 || (msg.msg_flags & MSG_TRUNC)) return std::nullopt;
    MdnsHeard heard;
    heard.bytes.assign(buffer, std::size_t(got));
    heard.from = UdpAddr(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        heard.interface = info.ipi_ifindex;
      }
    }
    return heard;
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  std::map<int, std::vector<ip::address_v4>> interfaces() override { return multicast_interfaces(); }

 private:
  int fd_;
  int wake_fd_;
};

class SystemMdnsNet final : public MdnsNet {
 public:
  Result<std::unique_ptr<MdnsLink>> open() override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail_errno("making the mDNS socket");
    const int on = 1;
    const int ttl = 255;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kSystemMdnsPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err).context("binding UDP port 5353"));
    }
    ip_mreqn join{};
    inet_pton(AF_INET, kMdnsGroupV4, &join.imr_multiaddr);
    for (const auto& [index, _] : multicast_interfaces()) {
      join.imr_ifindex = index;
      (void)setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err).context("making the mDNS responder's wake-up"));
    }
    return std::unique_ptr<MdnsLink>(new SystemMdnsLink(fd, wake_fd));
  }
};

}  // namespace

MdnsNet& mdns_system_net() {
  static SystemMdnsNet net;
  return net;
}

}  // namespace tovrin::net
