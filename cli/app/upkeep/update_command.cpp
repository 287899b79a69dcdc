// The update command: newest, out, installed, or back to the release before.
#include "cli/app/upkeep/update_command.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/install/release_fetch.hpp"
#include "cli/app/install/release_list.hpp"
#include "cli/app/install/releases.hpp"
#include "cli/app/service/service.hpp"
#include "cli/app/settings/install_layout.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app::upkeep {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kThisTarget = "x86_64-unknown-linux-gnu";

void update_err_line(std::string_view line) {
  std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string update_json(std::string_view installed, std::string_view outcome, std::string_view version) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["installed"] = std::string(installed);
  doc["update"] = std::string(outcome);
  doc["version"] = std::string(version);
  return json::dump_compact(doc) + "\n";
}

// The install's update lock, on the versions folder itself, taken while a
// release is fetched, unpacked and made current (or an undo goes back): two
// updates at once would write the one archive and folder each fetches under
// the same names.
Result<files::FileLock> update_lock(const fs::path& versions) {
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("creating {}", versions.string())));
  auto got = TOVRIN_TRY(files::FileLock::try_acquire_folder(versions, files::FileLock::Mode::Exclusive));
  if (!got) return fail("another tovrin update on this computer is changing its releases now: try again once it has finished");
  return std::move(*got);
}

Task<Status> undo_command(const InstallLayout& layout, bool json) {
  auto undone = co_await run_blocking([&]() -> Result<std::pair<std::string, std::string>> {
    files::FileLock lock = TOVRIN_TRY(update_lock(install_versions_folder(layout)));
    return install::update_undo(layout);
  });
  if (!undone) co_return std::unexpected(std::move(undone).error());
  const auto& [left, back] = *undone;
  if (json) {
    json::OrderedJson doc = {{"undone", {{"from", left}, {"to", back}}}};
    write_stdout(json::dump_compact(doc) + "\n");
  } else {
    // The version it goes back to is read from a file beside the versions.
    write_stdout(fmt::format("(^_^)  back to tovrin {}, from {}\n", outside_line(back), outside_line(left)));
  }
  co_return Status{};
}

// Fetches, checks and unpacks the release, then makes it current and keeps
// only it and the one that ran this update.
Task<Status> put_in_place(const InstallLayout& layout, const install::ReleaseClient& client,
                          const std::string& address, const install::ReleaseList& list) {
  auto file = list.files.find(std::string(kThisTarget));
  if (file == list.files.end())
    co_return fail(fmt::format("tovrin {} has no release for this kind of computer ({})", list.version, kThisTarget));
  Status named = install::release_name_check(file->second.url);
  if (!named) co_return named;
  const fs::path versions = install_versions_folder(layout);
  auto lock = co_await run_blocking([&] { return update_lock(versions); });
  if (!lock) co_return std::unexpected(std::move(lock).error());
  const fs::path archive = versions / fmt::format(".{}.tar.gz", list.version);
  install::FetchTarget target{fmt::format("{}/{}", address, file->second.url), archive, file->second.sha256,
                              file->second.size};
  install::ProgressSay say = update_err_line;
  Status fetched = co_await install::release_fetch(client, target, std::move(say));
  Status unpacked = fetched;
  if (fetched) unpacked = co_await install::unpack_release(archive, versions, list.version);
  co_await run_blocking([&] {
    std::error_code ec;
    fs::remove(archive, ec);
  });
  if (!unpacked) co_return unpacked;
  co_return co_await run_blocking([&]() -> Status {
    auto switched = install::switch_current(layout.root, list.version);
    if (!switched) return std::unexpected(std::move(switched).error());
    return install::prune_versions(versions, {list.version, layout.version});
  });
}

}  // namespace

Task<Status> update_with(Update args, bool json, fs::path home, std::string address, std::vector<std::string> keys) {
  // The layout and the program's path are read from disk: off the I/O threads.
  auto layout = co_await run_blocking([] { return install_layout(); });
  if (!layout) {
    std::string program = co_await run_blocking([] { return program_path_text(); });
    co_return fail(fmt::format("{} wasn't put in place by tovrin' installer: update it the way you installed it",
                               program));
  }
  if (args.undo) {
    Status undone = co_await undo_command(*layout, json);
    co_return undone;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // The download waits at most 30 s for a connection and 60 s for the next bytes.
  install::ReleaseClient client{.client = std::make_shared<http::Client>(executor),
                                .user_agent = program_user_agent(),
                                .request_limit = std::nullopt,
                                .connect_limit = std::chrono::seconds(30),
                                .idle_limit = std::chrono::seconds(60)};
  auto list = co_await install::release_list_read(client, address, std::move(keys));
  if (!list) co_return std::unexpected(std::move(list).error());
  if (!install::version_newer(list->version, layout->version)) {
    write_stdout(json ? update_json(layout->version, "newest", layout->version)
                    : fmt::format("(^_^)  tovrin {} is the newest\n", layout->version));
    co_return Status{};
  }
  if (args.check) {
    write_stdout(json ? update_json(layout->version, "out", list->version)
                    : fmt::format("(o_o)  tovrin {} is out ({}): {}\n       tovrin update installs it\n",
                                  outside_line(list->version), outside_line(list->date), outside_line(list->notes)));
    co_return Status{};
  }
  Status placed = co_await put_in_place(*layout, client, address, *list);
  if (!placed) co_return placed;
  if (json) {
    write_stdout(update_json(layout->version, "installed", list->version));
    co_return Status{};
  }
  std::string text = fmt::format(
      "(^_^)  tovrin {} -> {} ({}): {}\n"
      "       checked first: signed by tovrin, and the download is the file the signed list names\n"
      "       tovrin update --undo goes back to {}\n",
      layout->version, outside_line(list->version), outside_line(list->date), outside_line(list->notes),
      layout->version);
  if (co_await run_blocking([&] { return service::host_service_installed(home); }))
    text += fmt::format("       hosting keeps running {} until it starts again, at your next login\n", layout->version);
  write_stdout(text);
  co_return Status{};
}

Task<Status> update_command(Update args, bool json, fs::path home) {
  std::string address = releases_address();
  std::vector<std::string> keys = install::built_in_release_keys();
  Status done = co_await update_with(args, json, std::move(home), std::move(address), std::move(keys));
  co_return done;
}

}  // namespace tovrin::app::upkeep
