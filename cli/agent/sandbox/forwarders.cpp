#include "cli/agent/sandbox/forwarders.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.hpp"
#include "cli/agent/sandbox/confine.hpp"

namespace tovrin::agent {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool unix_address(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

void quiet_standard_streams() {
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int target = 0; target < 3; ++target) ::dup2(fd, target);
  if (fd > 2) ::close(fd);
}

// Copies until `from` ends or fails, then shuts the writing half of `to`.
void copy_one_way(int from, int to) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::send(to, buf + off, std::size_t(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) goto done;
      off += w;
    }
  }
done:
  ::shutdown(to, SHUT_WR);
}

void join_both_ways(int a, int b) {
  int da = ::dup(a);
  int db = ::dup(b);
  if (da < 0 || db < 0) {
    for (int fd : {da, db, a, b})
      if (fd >= 0) ::close(fd);
    return;
  }
  std::thread other([da, db] {
    copy_one_way(da, db);
    ::close(da);
    ::close(db);
  });
  copy_one_way(b, a);
  other.join();
  ::close(a);
  ::close(b);
}

// Each accepted connection gets a thread that connects the other end with
// `connect_other` and joins the two; a failed connect just closes the accepted one.
template <class ConnectOther>
[[noreturn]] void accept_loop(int listener, ConnectOther connect_other) {
  quiet_standard_streams();
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::thread([conn, connect_other] {
      int other = connect_other();
      if (other < 0) {
        ::close(conn);
        return;
      }
      join_both_ways(conn, other);
    }).detach();
  }
}

int connect_unix(const std::string& path) {
  sockaddr_un a;
  if (!unix_address(path, a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(std::uint16_t port) {
  sockaddr_in a = loopback(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A forwarder serves the command its parent becomes: it ends with that command, also
// where no process namespace would end it (a parent that ended before this asked is
// already gone, so it ends at once).
void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
}

}  // namespace

std::optional<std::string> proxy_forwarder_start(std::uint16_t port, const std::string& socket) {
  auto port_failed = [port](int err) { return "the proxy's port " + std::to_string(port) + ": " + os_error_text(err); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return port_failed(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return port_failed(err);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fd);
    return "the proxy's forwarder didn't start: " + os_error_text(err);
  }
  if (pid == 0) {
    end_with_parent(parent);
    accept_loop(fd, [socket] { return connect_unix(socket); });
  }
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> engine_forwarder_start(const std::string& socket, std::uint16_t port) {
  auto socket_failed = [&socket](int err) {
    return "the engine's socket " + to_valid_utf8(socket) + ": " + os_error_text(err);
  };
  ::unlink(socket.c_str());
  sockaddr_un a;
  if (!unix_address(socket, a)) return socket_failed(ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_failed(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, -1) != 0) {
    int err = errno;
    ::close(fd);
    return socket_failed(err);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fd);
    return "the engine's forwarder didn't start: " + os_error_text(err);
  }
  if (pid == 0) {
    end_with_parent(parent);
    accept_loop(fd, [port] { return connect_loopback(port); });
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace tovrin::agent
