// Kept standard streams.
#include "cli/app/code/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovrin::app::code {

Result<int> stdout_keep_for_messages() {
  int kept = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return fail(Error::from_errno(errno).context("standard output couldn't be kept for messages"));
  if (::dup2(2, 1) < 0) {
    // Standard output still on the kept stream would mix the program's own
    // prints into the messages: then the copy goes with the failure.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
      const int e = errno;
      ::close(kept);
      return fail(Error::from_errno(e).context("standard output couldn't be kept for messages"));
    }
    const int e = ::dup2(null, 1) < 0 ? errno : 0;
    ::close(null);
    if (e != 0) {
      ::close(kept);
      return fail(Error::from_errno(e).context("standard output couldn't be kept for messages"));
    }
  }
  return kept;
}

Result<std::pair<int, int>> acp_take_stdio() {
  int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return fail(Error::from_errno(errno).context("standard input and output couldn't be kept for the editor"));
  int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(Error::from_errno(e).context("standard input and output couldn't be kept for the editor"));
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    int e = errno;
    ::close(in);
    ::close(out);
    return fail(Error::from_errno(e));
  }
  ::dup2(null, 0);
  if (::dup2(2, 1) < 0) ::dup2(null, 1);
  ::close(null);
  return std::pair(in, out);
}

}  // namespace tovrin::app::code
