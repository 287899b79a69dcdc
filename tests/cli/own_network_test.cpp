// Moves the test process into a network namespace of its own before any test
// runs; every program a test starts inherits it. ctest runs each test in a
// process of its own, so each test also gets a loopback of its own.
#include "tests/cli/own_network.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/loopback.hpp"

namespace tovrin::testing {
namespace {

// A mount namespace of the process's own, with nothing passed on to or from the
// machine's: the network namespaces some tests make (`ip netns add` mounts them
// under /run/netns) then stay in their own test, and a sandbox another test
// starts, whose bubblewrap binds / with every mount under it, never meets one
// being made or taken away halfway (bwrap: "Can't bind mount / on /"). Not root:
// the machine's mounts as before.
bool own_mounts_enter() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::optional<std::string> own_network_enter() {
  (void)own_mounts_enter();
  const int outside = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (outside < 0) return std::nullopt;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(outside);
    return std::nullopt;
  }
  if (!loopback_up()) {
    // Without a loopback no test could run: back to the machine's network.
    (void)::setns(outside, CLONE_NEWNET);
    ::close(outside);
    return std::nullopt;
  }
  // Kept open for the life of the process: nsenter opens it through /proc.
  return fmt::format("/proc/{}/fd/{}", ::getpid(), outside);
}

// Entered while the program's statics are made, before main and any test.
const std::optional<std::string> kOwnNetworkOutside = own_network_enter();

TEST(OwnNetwork, TheTestsSeeOnlyTheirOwnLoopback) {
  if (!outside_network()) GTEST_SKIP() << "this process can't make a network namespace (not root)";
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    names.insert(i->ifa_name);
    if (std::string(i->ifa_name) == "lo" && i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      EXPECT_TRUE(i->ifa_flags & IFF_UP);
    }
  }
  ::freeifaddrs(list);
  EXPECT_EQ(names, (std::set<std::string>{"lo"}));
}

}  // namespace

const std::optional<std::string>& outside_network() { return kOwnNetworkOutside; }

}  // namespace tovrin::testing
