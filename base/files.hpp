// State files: atomic replacement through a unique temporary file, private
// files and folders, size-capped reads, whole-line appends and flock locks.
// Every call blocks on the file system: run it on the blocking pool, never on
// an I/O thread.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tovrin::files {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPublicFileMode = 0644;
/// The cap for state files read whole.
inline constexpr std::size_t kDefaultReadCap = std::size_t{64} << 20;

/// Whether two paths are the same part by part, as written: nothing normalised
/// and no link followed, so "a/b" and "a/b/" differ (the latter ends in an empty
/// part).
inline bool same_path_parts(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

/// Replaces `path` with `bytes`: writes them to an unnamed temporary file in
/// the same folder (O_TMPFILE; a named ".{name}.tmp-{pid}-XXXXXX" file where the
/// file system has none), fsyncs it, sets `mode`, names it uniquely, renames it
/// over the target and fsyncs the folder, so concurrent writers never share a
/// temporary file and a crash while writing leaves none behind. Temporary files
/// that earlier, crashed writes left in the folder are removed first. Anything
/// but a regular file at the target (a symbolic link, a folder, a named pipe …)
/// is refused, never followed or replaced, and so is a file larger than
/// kDefaultReadCap, which no state file ever is. On any failure the temporary file is
/// removed and the old target stays whole. Errors carry the system's error
/// with the context "writing {path}".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = kPublicFileMode);

/// write_file_atomic with mode 0600: for keys, tokens and other private state.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` with `bytes` only when nothing has that name yet: the file
/// appears whole (written and synced as write_file_atomic does) or not at all;
/// EEXIST when the name is taken. Context "writing {path}".
Status create_file_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode = kPrivateFileMode);

/// What create_once found or made at a path.
struct Created {
  std::string bytes;  // the file's bytes: this call's when it made the file, else the file already there
  bool made = false;  // whether this call made the file
};

/// The file at `path`, made with `bytes` when nothing has that name yet, and
/// made exactly once whatever else runs at the same time: an existing file is
/// read (read_state_file, at most `max_bytes`); otherwise the bytes are staged
/// in a synced temporary file and linked into place (create_file_whole), and
/// when another writer's link came first the winner's file is read instead.
/// Every caller sees the same whole bytes, never a half-made file. The returned
/// bytes may be a secret: the caller wipes them. Errors: a read's with
/// "reading {path}", a write's with "writing {path}". Blocking.
Result<Created> create_once(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = kPrivateFileMode, std::size_t max_bytes = kDefaultReadCap);

/// The new bytes of a state file, given what it holds now (nullopt when there
/// is no file); nullopt from the change leaves the file as it is.
using StateChange =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

/// The lock file beside a state file that update_state_file holds: "{path}.lock".
std::filesystem::path lock_path_for(const std::filesystem::path& path);

/// Changes the state file at `path` without losing another process's change
/// made at the same time: holds an exclusive flock on lock_path_for(path) while
/// it reads the file (read_state_file, at most `max_bytes`), calls `change` and
/// writes what it returns whole (write_file_atomic with `mode`). Readers need
/// no lock: the rename shows them the old file or the new one. The folder must
/// exist. Errors: the lock's ("locking {lock}"), a read's with "reading {path}",
/// the change's as it gave it, a write's with "writing {path}". Blocking, also
/// while another process holds the lock.
Status update_state_file(const std::filesystem::path& path, const StateChange& change,
                         mode_t mode = kPrivateFileMode, std::size_t max_bytes = kDefaultReadCap);

/// Replaces the state file at `path` with `bytes` (write_file_atomic with
/// `mode`) while holding the lock update_state_file holds, so a change read
/// before this write can't be written back over it. Blocking.
Status replace_state_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = kPrivateFileMode);

/// Removes a state file and any temporary copies that crashed writes left in
/// its folder; false when there was no file. Anything but a regular file there
/// is refused and left as it is. Context "removing {path}".
Result<bool> remove_state_file(const std::filesystem::path& path);

/// Removes the temporary files this program's writes left in `dir` after a
/// crash: those whose writer is no longer running (and an older build's, after
/// a minute). Never fails; what can't be removed stays.
void remove_left_behind_temporaries(const std::filesystem::path& dir);

/// Makes `dir` (and any missing parents, also 0700) a folder with mode 0700;
/// an existing folder is set to 0700. Context "creating {dir}".
Status ensure_private_dir(const std::filesystem::path& dir);

/// Why what stands at a name can't be used as a regular file, given its mode:
/// a folder EISDIR, a link ELOOP, a named pipe, socket or device words naming it.
Error not_regular_file_error(mode_t mode);

/// Opens `path` for reading without waiting (O_NONBLOCK, so a named pipe in
/// its place never blocks) and returns the descriptor only when it is a
/// regular file of at most `max_bytes`. A symbolic link is refused when
/// `nofollow` (ELOOP), a folder with EISDIR, a larger file with EFBIG, a named
/// pipe, socket or device with words naming it. No context line.
Result<int> open_regular(const std::filesystem::path& path, std::size_t max_bytes, bool nofollow);

/// Reads a state or key file of tovrin's own: through open_regular with no
/// link followed, nullopt when nothing has the name. Errors have no context
/// line: the caller names the file in its own words.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes = kDefaultReadCap);

/// Reads an open descriptor to its end, at most `max_bytes` (EFBIG past them),
/// with room for `size_hint` bytes made first. A failed read is the system's
/// error, with no context line. Blocking.
Result<std::string> read_descriptor(int fd, std::size_t max_bytes, std::size_t size_hint);

/// Reads a whole regular file of at most `max_bytes` through open_regular.
/// Context "reading {path}"; a missing file's error has os_errno() == ENOENT.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kDefaultReadCap);
/// read_file that refuses a symbolic link at `path` (ELOOP).
Result<std::string> read_file_nofollow(const std::filesystem::path& path,
                                       std::size_t max_bytes = kDefaultReadCap);
/// read_file_nofollow, with a missing file giving nullopt instead of an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kDefaultReadCap);

/// Appends `line` and a line feed to `path` with one write(2) on an O_APPEND
/// descriptor, so lines of concurrent appenders (threads or processes) never
/// interleave. Creates the file with `mode`; refuses a symbolic link and a
/// line that holds a line feed. Not fsynced. Context "appending to {path}".
Status append_line(const std::filesystem::path& path, std::string_view line, mode_t mode = kPrivateFileMode);
/// append_line for a caller whose words name the open: a failure to open (or
/// create) the file has the context "opening {path}", and a failed write is the
/// system's error with no context line.
Status append_line_opening(const std::filesystem::path& path, std::string_view line,
                           mode_t mode = kPrivateFileMode);

/// An flock(2) lock on a lock file, held until destroyed or unlock(). The lock
/// file is created 0600 and never followed through a symbolic link. Locks
/// taken through separate FileLocks exclude each other, in this process as in
/// others. Move-only.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  /// Waits until the lock is granted (blocks the calling thread).
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode);
  /// Takes the lock if it is free now; nullopt when another holder has it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path, Mode mode);
  /// try_acquire on a folder itself (not followed through a link), for a lock
  /// that leaves no file of its own in the folder it guards.
  static Result<std::optional<FileLock>> try_acquire_folder(const std::filesystem::path& folder, Mode mode);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Releases the lock now (also done by the destructor).
  void unlock();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// The first folder of a PATH value where `<folder>/<name>` is a regular file
/// with an execute bit (links followed), as a shell finds a program; entries
/// that aren't absolute (the empty one included) are passed over; nothing
/// without a PATH or such a file. Every search of PATH for a program to run
/// goes through it. Blocking.
std::optional<std::filesystem::path> path_search(std::optional<std::string_view> path_value, std::string_view name);

}  // namespace tovrin::files
