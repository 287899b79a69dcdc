// The engine's install: the list, the lock, the engine archive and the runtime.
#include "cli/app/install/engine_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "cli/agent/mcp/words.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/app/install/release_fetch.hpp"
#include "cli/app/install/runtime_check.hpp"
#include "cli/app/install/unpack.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::install {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEngineTarget = "x86_64-unknown-linux-gnu";
constexpr std::string_view kLicenceFiles[] = {"quellan", "LICENSE", "LICENSE-llama.cpp", "THIRD_PARTY_LICENCES.md"};

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string gb_text(std::uint64_t bytes, int places) { return fmt::format("{:.{}f}", double(bytes) / 1e9, places); }

void install_say_stdout(std::string_view line) {
  std::string text = std::string(line) + "\n";
  app::write_stdout(text);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// One install's settings, shared by its steps.
struct EngineRun {
  ReleaseClient client;
  std::string address;
  fs::path release;  // the running release's folder
  app::InstallLayout layout;
  EngineVariant build;
  InstallSay say;
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  std::optional<agent::WslFacts> wsl;
};

// Renames a checked staging folder over the build's folder.
Status staging_into_place(const fs::path& staging, const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) fs::remove_all(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("removing {}", folder.string())));
  fs::rename(staging, folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("making {}", folder.string())));
  return {};
}

Task<Result<fs::path>> archive_steps(const EngineRun& run, const ReleaseFile& entry, const fs::path& archive,
                                     const fs::path& staging, const fs::path& folder) {
  FetchTarget target{fmt::format("{}/{}", run.address, entry.url), archive, entry.sha256, entry.size};
  Status fetched = co_await release_fetch(run.client, target, run.say);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  Status made = co_await run_blocking([&] {
    remove_quietly(staging);
    return private_folder_make(staging);
  });
  if (!made) co_return std::unexpected(std::move(made).error());
  auto unpacked = co_await tar_unpack(archive, staging, true);
  if (!unpacked) co_return std::unexpected(std::move(unpacked).error());
  if (!unpacked->success()) co_return fail("unpacking tovrin's engine failed");
  const fs::path program = staging / "quellan";
  Status started = co_await engine_start_check(program);
  if (!started) co_return std::unexpected(std::move(started).error());
  Status placed = co_await run_blocking([&] { return staging_into_place(staging, folder); });
  if (!placed) co_return std::unexpected(std::move(placed).error());
  co_return folder / "quellan";
}

// The engine archive unpacked into the folder `name` of the release.
Task<Result<fs::path>> engine_archive_install(const EngineRun& run, const ReleaseFile& entry, std::string name) {
  const fs::path archive = run.release / fmt::format(".{}.tar.gz", name);
  const fs::path staging = run.release / fmt::format(".{}.part", name);
  const fs::path folder = run.release / name;
  auto installed = co_await archive_steps(run, entry, archive, staging, folder);
  co_await run_blocking([&] {
    std::error_code ec;
    fs::remove(archive, ec);
    if (!installed) remove_quietly(staging);
  });
  co_return installed;
}

// Another release folder's identical runtime, copied (linked where it can be)
// into the staging folder; its name, or nothing.
Result<std::optional<std::string>> runtime_reuse_find(const app::InstallLayout& layout, std::string_view folder,
                                                      const RuntimePin& pin, const fs::path& staging_runtimes) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator entries(layout.root / "versions", ec);
  if (ec) return std::optional<std::string>();
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = to_valid_utf8(it->path().filename().string());
    if (name.starts_with('.') || name == layout.version) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const std::string& name : names) {
    const fs::path candidate = layout.root / "versions" / name / std::string(folder);
    auto digest = files::read_file(candidate / "runtime.sha256", 4096);
    if (!digest || trim_white_space(*digest) != pin.sha256) continue;
    const fs::path runtime = candidate / "native-runtimes" / pin.id;
    if (!regular_file_at(runtime / "manifest.json")) continue;
    TOVRIN_TRY_STATUS(tree_link_copy(runtime, staging_runtimes / pin.id));
    return std::optional<std::string>(name);
  }
  return std::optional<std::string>();
}

// Step 7 of the runtime install: exactly one folder, named as the pin says.
Status runtime_folder_is_the_one(const fs::path& runtimes, const std::string& id) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtimes, ec)) names.push_back(entry.path().filename().string());
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("reading {}", runtimes.string())));
  std::sort(names.begin(), names.end());
  if (names.size() == 1 && names.front() == id) return {};
  std::string listed = "[";
  for (std::size_t i = 0; i < names.size(); ++i)
    listed += (i ? ", " : "") + tools::quoted_form(to_valid_utf8(names[i]));
  listed += "]";
  return fail(fmt::format("Quellan's runtime archive holds {}, not the one folder {}", listed, id));
}

Task<Status> runtime_download(const EngineRun& run, const RuntimePin& pin, const fs::path& archive,
                              const fs::path& runtimes) {
  const std::uint64_t needed = pin.size > UINT64_MAX / 3 ? UINT64_MAX : pin.size * 3;
  const fs::path release = run.release;
  auto free_bytes = co_await run_blocking([&] { return run.free_space(release); });
  auto advice = free_space_advice(run.build, needed, free_bytes, run.wsl);
  if (auto* refusal = std::get_if<SpaceRefusal>(&advice)) co_return fail(refusal->text);
  if (auto* note = std::get_if<SpaceNote>(&advice)) run.say(fmt::format("(o_o)  {}", note->text));
  auto address = release_file_address(pin, run.address);
  if (!address) co_return std::unexpected(std::move(address).error());
  run.say(fmt::format("(o_o)  fetching Quellan's runtime for it, once: {} GB from {}, checked against tovrin's "
                      "signed list …",
                      gb_text(pin.size, 2), agent::mcp::address_host(*address)));
  FetchTarget target{*address, archive, pin.sha256, pin.size};
  Status fetched = co_await release_fetch(run.client, std::move(target), run.say);
  if (!fetched) co_return fetched;
  auto unpacked = co_await tar_unpack(archive, runtimes, false);
  co_await run_blocking([&] {
    std::error_code ec;
    fs::remove(archive, ec);
  });
  if (!unpacked) co_return std::unexpected(std::move(unpacked).error());
  if (!unpacked->success()) co_return fail(fmt::format("unpacking Quellan's runtime {} failed", pin.id));
  co_return Status{};
}

Task<Result<fs::path>> runtime_steps(const EngineRun& run, const RuntimePin& pin, const fs::path& staging,
                                     const fs::path& archive) {
  const std::string folder(engine_folder_name(run.build));
  const fs::path runtimes = staging / "native-runtimes";
  auto reused = co_await run_blocking([&]() -> Result<std::optional<std::string>> {
    remove_quietly(staging);
    TOVRIN_TRY_STATUS(private_folder_make(staging));
    std::error_code ec;
    fs::create_directories(runtimes, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("creating {}", runtimes.string())));
    return runtime_reuse_find(run.layout, folder, pin, runtimes);
  });
  if (!reused) co_return std::unexpected(std::move(reused).error());
  if (*reused) {
    // The other release is named by a folder of the install root: a name that
    // isn't one of ours reaches the terminal cleaned.
    run.say(fmt::format("(o_o)  Quellan's runtime for it is here already, from tovrin {}: checking it …",
                        outside_line(**reused)));
  } else {
    Status downloaded = co_await runtime_download(run, pin, archive, runtimes);
    if (!downloaded) co_return std::unexpected(std::move(downloaded).error());
  }
  auto size = co_await run_blocking([&]() -> Result<std::uint64_t> {
    TOVRIN_TRY_STATUS(runtime_folder_is_the_one(runtimes, pin.id));
    TOVRIN_TRY_STATUS(tree_modes_set(runtimes / pin.id));
    const std::uint64_t bytes = TOVRIN_TRY(runtime_manifest_check(runtimes / pin.id, pin.id));
    for (std::string_view name : kLicenceFiles) {
      const fs::path source = run.release / "engine" / std::string(name);
      if (regular_file_at(source)) TOVRIN_TRY_STATUS(link_or_copy(source, staging / std::string(name)));
    }
    TOVRIN_TRY_STATUS(files::write_file_atomic(staging / "runtime.sha256", pin.sha256 + "\n"));
    return bytes;
  });
  if (!size) co_return std::unexpected(std::move(size).error());
  const fs::path program = staging / "quellan";
  Status started = co_await engine_start_check(program);
  if (!started) co_return std::unexpected(std::move(started).error());
  const fs::path target = run.release / folder;
  Status placed = co_await run_blocking([&] { return staging_into_place(staging, target); });
  if (!placed) co_return std::unexpected(std::move(placed).error());
  run.say(fmt::format("(o_o)  {} is ready: {} GB beside tovrin", engine_display_name(run.build), gb_text(*size, 2)));
  co_return target / "quellan";
}

Task<Result<fs::path>> runtime_install(const EngineRun& run, const RuntimePin& pin) {
  const std::string folder(engine_folder_name(run.build));
  const fs::path staging = run.release / fmt::format(".{}.part", folder);
  const fs::path archive = run.release / fmt::format(".{}.tar.gz", folder);
  auto installed = co_await runtime_steps(run, pin, staging, archive);
  co_await run_blocking([&] {
    std::error_code ec;
    fs::remove(archive, ec);
    if (!installed) remove_quietly(staging);
    else fs::remove(run.release / fmt::format(".{}.failed", folder), ec);
  });
  co_return installed;
}

// Takes the release's install lock, waiting for another process that holds it.
Task<Result<files::FileLock>> install_lock(const EngineRun& run, bool& waited) {
  const fs::path path = run.release / ".engines.lock";
  for (;;) {
    auto got = co_await run_blocking([&]() -> Result<std::optional<files::FileLock>> {
      // Opened on its own first, so a file that can't be opened reads apart
      // from one that can't be locked.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return std::unexpected(Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
      ::close(fd);
      return files::FileLock::try_acquire(path, files::FileLock::Mode::Exclusive);
    });
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got) co_return std::move(**got);
    if (!waited)
      run.say("(o_o)  another tovrin host on this computer is fetching tovrin's engine now: waiting for it to "
              "finish …");
    waited = true;
    Status slept = co_await sleep_for(std::chrono::milliseconds(250));
    if (!slept) co_return std::unexpected(std::move(slept).error());
  }
}

Task<Result<fs::path>> engine_install_locked(const EngineRun& run, const ReleaseFile& entry) {
  bool waited = false;
  auto lock = co_await install_lock(run, waited);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  const std::string folder(engine_folder_name(run.build));
  const fs::path program = run.release / folder / "quellan";
  if (co_await run_blocking([&] { return regular_file_at(program); })) {
    if (waited) run.say(fmt::format("(o_o)  {} is here now", engine_display_name(run.build)));
    co_return program;
  }
  if (!entry.runtime) {
    auto installed = co_await engine_archive_install(run, entry, folder);
    co_return installed;
  }
  Status pin_ok = runtime_pin_check(*entry.runtime);
  if (!pin_ok) co_return std::unexpected(std::move(pin_ok).error());
  if (!co_await run_blocking([&] { return regular_file_at(run.release / "engine" / "quellan"); })) {
    std::string base_folder = "engine";
    auto base = co_await engine_archive_install(run, entry, std::move(base_folder));
    if (!base) co_return std::unexpected(std::move(base).error());
  }
  auto installed = co_await runtime_install(run, *entry.runtime);
  co_return installed;
}

}  // namespace

Error engine_entry_missing(std::string_view version, EngineVariant build, std::string_view key) {
  if (build == EngineVariant::cpu || engine_folder_name(build) == "engine")
    return Error(fmt::format("tovrin {} has no engine for this computer ({}): give one with --quellan", version, key));
  return Error(fmt::format("tovrin {} lists no {} for this computer ({})", version, engine_display_name(build), key));
}

std::optional<std::uint64_t> free_space_at(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const unsigned __int128 bytes = (unsigned __int128)st.f_bavail * st.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : std::uint64_t(bytes);
}

std::variant<std::monostate, SpaceNote, SpaceRefusal> free_space_advice(EngineVariant build, std::uint64_t needed,
                                                                        std::optional<std::uint64_t> free_bytes,
                                                                        const std::optional<agent::WslFacts>& wsl) {
  const bool short_of_space = free_bytes && *free_bytes < needed;
  const bool wsl2 = wsl && wsl->version == 2;
  auto refusal = [&](std::string place, std::string_view advice) {
    return SpaceRefusal{fmt::format(
        "{} needs about {} GB free beside tovrin, and there's {} GB{}: {}, then host again (or host on the CPU with "
        "--engine-variant cpu)",
        engine_display_name(build), gb_text(needed, 1), gb_text(*free_bytes, 1), place, advice)};
  };
  if (wsl2) {
    if (short_of_space) return refusal(fmt::format(" on {}", kWslDisk), "free some space there and on C:");
    return SpaceNote{
        fmt::format("it takes about {} GB of {}: C: needs that much free too", gb_text(needed, 1), kWslDisk)};
  }
  if (short_of_space) return refusal("", "free some space");
  return std::monostate{};
}

std::string wsl_label(const agent::WslFacts& wsl) {
  const std::string word = wsl.version == 1 ? "WSL 1" : "WSL2";
  if (!wsl.distribution) return word;
  return fmt::format("{} ({})", word, *wsl.distribution);
}

Task<Result<fs::path>> engine_install(EngineInstall install) {
  // The first look at WSL reads the kernel's release file: on the blocking pool.
  // An if, not a conditional expression: g++ 12 mishandles a co_await inside one.
  std::optional<agent::WslFacts> wsl;
  if (install.wsl) wsl = install.wsl();
  else wsl = co_await run_blocking([] { return agent::wsl_facts(); });
  EngineRun run{.client = {},
                .address = std::move(install.releases_address),
                .release = install.layout.root / "versions" / install.layout.version,
                .layout = install.layout,
                .build = install.build,
                .say = install.say ? std::move(install.say) : InstallSay(install_say_stdout),
                .free_space = install.free_space ? std::move(install.free_space) : free_space_at,
                .wsl = std::move(wsl)};
  const fs::path program = run.release / std::string(engine_folder_name(run.build)) / "quellan";
  const bool in_place = co_await run_blocking([&] { return regular_file_at(program); });
  auto executor = co_await boost::asio::this_coro::executor;
  run.client = ReleaseClient{.client = std::make_shared<http::Client>(executor),
                             .user_agent = app::program_user_agent(),
                             .request_limit = std::nullopt,
                             .connect_limit = std::chrono::seconds(30),
                             .idle_limit = std::chrono::seconds(60)};
  // The list is read also for an engine in place: a newer release means this
  // one's engine is out of date. A list that can't be read (the site down, no
  // network) keeps nobody from hosting with the engine already here.
  auto list = co_await release_list_read(run.client, run.address, install.keys);
  if (!list && in_place) {
    run.say(fmt::format("(-_-)  tovrin's release list couldn't be read, so the engine here is used as it is: {}",
                        outside_line(list.error().text())));
    co_return program;
  }
  if (!list) co_return std::unexpected(std::move(list).error());
  if (list->version != run.layout.version)
    co_return fail(fmt::format("tovrin's engine comes with each release, and the newest is {}: update first (tovrin "
                               "update), then host",
                               list->version));
  const std::string key = fmt::format("{}/{}", kEngineTarget, engine_list_word(run.build));
  auto entry = list->engines.find(key);
  if (entry == list->engines.end()) co_return std::unexpected(engine_entry_missing(list->version, run.build, key));
  Status named = release_name_check(entry->second.url);
  if (!named) co_return std::unexpected(std::move(named).error());
  auto installed = co_await engine_install_locked(run, entry->second);
  co_return installed;
}

Task<Result<fs::path>> engine_install_for(app::InstallLayout layout, EngineVariant build) {
  EngineInstall install{.releases_address = app::releases_address(),
                        .keys = built_in_release_keys(),
                        .layout = std::move(layout),
                        .build = build,
                        .say = {},
                        .free_space = {},
                        .wsl = {}};
  auto installed = co_await engine_install(std::move(install));
  co_return installed;
}

}  // namespace tovrin::install
