// Counting and deleting what this computer keeps of the person's work.
#include "cli/app/history/forget.hpp"

#include "cli/app/account/key_store.hpp"
#include "cli/app/central/receipts.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;

std::uint64_t jsonl_files(const fs::path& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") ++n;
  return n;
}

// Whether something is at `path`: nothing when the path or a folder on its way
// is missing; a lookup that fails otherwise (a folder on the way that can't be
// searched) is the deletion's failure, not a sign that nothing is there.
Result<bool> forget_present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return fail(Error::from_errno(ec.value()).context("deleting " + path.string()));
  return true;
}

// Removes `path` with everything in it when it is there.
Status forget_remove(const fs::path& path) {
  if (!TOVRIN_TRY(forget_present(path))) return {};
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("deleting " + path.string()));
  return {};
}

Status forget_wipe(const fs::path& key) {
  if (!TOVRIN_TRY(forget_present(key))) return {};
  Status wiped = account::key_file_wipe(key);
  if (!wiped) return fail(std::move(wiped).error().context("deleting " + key.string()));
  return {};
}

}  // namespace

std::array<fs::path, 7> forget_paths(const fs::path& home) {
  const fs::path code = home / "code";
  return {home / "history",   code / "sessions", code / "history", code / "snapshots",
          code / "index",     code / "plans",    code / "tasks"};
}

ForgetCounts forget_counts(const fs::path& home) {
  return ForgetCounts{jsonl_files(home / "history"), jsonl_files(home / "code" / "sessions"),
                      central::receipts_count(home)};
}

Result<ForgetCounts> forget_all(const fs::path& home) {
  const ForgetCounts counts = forget_counts(home);
  // A key an earlier build kept inside history/ is wiped before the folder
  // goes, so its bytes are overwritten rather than only unlinked.
  TOVRIN_TRY_STATUS(forget_wipe(home / "history" / "history.key"));
  for (const fs::path& folder : forget_paths(home)) TOVRIN_TRY_STATUS(forget_remove(folder));
  TOVRIN_TRY_STATUS(forget_remove(home / "receipts.jsonl"));
  TOVRIN_TRY_STATUS(forget_wipe(home / "history.key"));
  return counts;
}

}  // namespace tovrin::app
