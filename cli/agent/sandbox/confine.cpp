#include "cli/agent/sandbox/confine.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tovrin::agent {
namespace {

// The ruleset attributes as the newest kernels read them; older kernels accept
// the larger struct as long as the fields they don't know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

struct PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr std::uint64_t kReadOnly = 0xD;        // execute, read file, read dir
constexpr std::uint64_t kAllFs = 0x1FFFF;       // every file-system right known here
constexpr std::uint64_t kFileRights = 0x1C007;  // the rights that apply to a file
constexpr std::uint64_t kRightsByAbi[] = {0, 0x1FFF, 0x3FFF, 0x7FFF, 0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
constexpr std::uint64_t kScopes = 3;  // abstract Unix sockets and signals
constexpr int kRuleTypePathBeneath = 1;

long landlock_abi() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

std::uint64_t rights_for_abi(long abi) {
  if (abi >= 9) return kAllFs;
  return kRightsByAbi[abi];
}

std::string landlock_error(const char* what, int err) { return std::string("Landlock: ") + what + ": " + os_error_text(err); }

// Adds "/" read-only and each writable path with every handled right; a path that
// can't be opened is skipped, a file keeps only the rights that apply to files.
std::optional<std::string> add_rules(int ruleset, std::uint64_t handled, const std::vector<std::string>& writable) {
  int root = ::open("/", O_PATH | O_CLOEXEC);
  if (root < 0) return landlock_error("opening /", errno);
  PathBeneath rule{kReadOnly & handled, root};
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, kRuleTypePathBeneath, &rule, 0);
  int err = errno;
  ::close(root);
  if (rc != 0) return landlock_error("adding the rule for /", err);
  for (const std::string& path : writable) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    bool dir = ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode);
    PathBeneath w{dir ? handled : (handled & kFileRights), fd};
    rc = ::syscall(SYS_landlock_add_rule, ruleset, kRuleTypePathBeneath, &w, 0);
    err = errno;
    ::close(fd);
    if (rc != 0) return landlock_error("adding a writable place", err);
  }
  return std::nullopt;
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> confine_check_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return "couldn't read its capabilities: " + os_error_text(errno);
  for (const auto& d : data)
    if (d.effective != 0 || d.permitted != 0) return std::string("capabilities remain");
  return std::nullopt;
}

std::optional<std::string> confine_no_new_privs() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs: " + os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> confine_landlock(const std::vector<std::string>& writable) {
  long abi = landlock_abi();
  if (abi < 0) {
    int err = errno;
    if (err == EOPNOTSUPP) return std::string("Landlock: this kernel has it switched off, so writes can't be confined");
    return "Landlock: this kernel doesn't have it, so writes can't be confined (" + os_error_text(err) + ")";
  }
  // Before version 3 nothing stops a command truncating any file it can open.
  if (abi < 3)
    return "Landlock: this kernel's version " + std::to_string(abi) + " can't stop files being truncated";
  RulesetAttr attr;
  attr.handled_access_fs = rights_for_abi(abi);
  if (abi >= 6) attr.scoped = kScopes;
  long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0 && errno == EINVAL && (attr.handled_access_fs & 0x10000)) {
    attr.handled_access_fs &= ~std::uint64_t{0x10000};  // a kernel that numbers its versions past the rights it has
    ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  }
  if (ruleset < 0) return landlock_error("making the ruleset", errno);
  int fd = static_cast<int>(ruleset);
  std::optional<std::string> failed = add_rules(fd, attr.handled_access_fs, writable);
  if (!failed && ::syscall(SYS_landlock_restrict_self, fd, 0) != 0) failed = landlock_error("restricting itself", errno);
  ::close(fd);
  return failed;
}

std::optional<std::string> confine_seccomp() {
  // Calls made under another architecture's convention kill the process; x32
  // numbers (which carry the x86-64 architecture) are refused by number below.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return std::string("seccomp: couldn't make a filter");
  auto failed = [&](const char* what, int rc) {
    seccomp_release(ctx);
    return std::optional<std::string>(std::string("seccomp: ") + what + ": " + os_error_text(-rc));
  };
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  if (rc != 0) return failed("setting the architecture check", rc);
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  for (int nr : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(io_uring_setup),
                 SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register), SCMP_SYS(add_key), SCMP_SYS(request_key),
                 SCMP_SYS(keyctl)}) {
    rc = seccomp_rule_add(ctx, eperm, nr, 0);
    if (rc != 0) return failed("adding a rule", rc);
  }
  // socket: only the Unix (1), IPv4 (2), IPv6 (10) and netlink (16) families. One
  // rule may compare an argument only once, so the other families go by ranges.
  const scmp_arg_cmp other_families[] = {
      SCMP_A0_32(SCMP_CMP_EQ, 0),
      SCMP_A0_32(SCMP_CMP_EQ, 3),
      SCMP_A0_32(SCMP_CMP_MASKED_EQ, 0xFFFFFFFCu, 4),   // 4 to 7
      SCMP_A0_32(SCMP_CMP_MASKED_EQ, 0xFFFFFFFEu, 8),   // 8 and 9
      SCMP_A0_32(SCMP_CMP_EQ, 11),
      SCMP_A0_32(SCMP_CMP_MASKED_EQ, 0xFFFFFFFCu, 12),  // 12 to 15
      SCMP_A0_32(SCMP_CMP_GT, 16),
  };
  for (const scmp_arg_cmp& family : other_families) {
    rc = seccomp_rule_add_array(ctx, eperm, SCMP_SYS(socket), 1, &family);
    if (rc != 0) return failed("adding the socket rule", rc);
  }
  rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(socketpair), 1, SCMP_A0_32(SCMP_CMP_NE, 1));
  if (rc != 0) return failed("adding the socketpair rule", rc);
  rc = seccomp_load(ctx);
  if (rc != 0) return failed("installing the filter", rc);
  seccomp_release(ctx);
  return std::nullopt;
}

}  // namespace tovrin::agent
