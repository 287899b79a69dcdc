#include "cli/app/install/update_check.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "cli/app/install/release_list.hpp"
#include "cli/app/settings/install_layout.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::install {
namespace {

constexpr std::string_view kFileName = "update-check.json";

// Milliseconds from `then` to `now`; 0 when the clock went back.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void say_on_stderr(std::string_view line) {
  std::string text = std::string(line) + "\n";
  // Nothing to do when standard error is gone: the notice is only a courtesy.
  [[maybe_unused]] auto written = ::write(2, text.data(), text.size());
}

}  // namespace

Looked looked_read(const std::filesystem::path& file) {
  auto text = files::read_file(file, 65'536);
  if (!text) return {};
  auto doc = json::parse_strict(*text);
  if (!doc) return {};
  auto r = json::ObjectReader::open(*doc);
  if (!r) return {};
  auto looked_ms = r->required<std::uint64_t>("looked_ms");
  auto newest = r->optional<std::string>("newest");
  auto told_ms = r->required<std::uint64_t>("told_ms");
  if (!looked_ms || !newest || !told_ms) return {};
  return Looked{*looked_ms, std::move(*newest), *told_ms};
}

std::string looked_text(const Looked& looked) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["looked_ms"] = looked.looked_ms;
  doc["newest"] = looked.newest ? json::OrderedJson(*looked.newest) : json::OrderedJson(nullptr);
  doc["told_ms"] = looked.told_ms;
  return json::dump_compact(doc);
}

std::optional<std::string> update_notice(const Looked& looked, std::string_view running, std::uint64_t now_ms) {
  if (!looked.newest || !version_newer(*looked.newest, running)) return std::nullopt;
  if (looked.told_ms != 0 && since(now_ms, looked.told_ms) < kUpdateDayMs) return std::nullopt;
  return fmt::format("(o_o)  tovrin {} is out (you have {}): tovrin update", *looked.newest, running);
}

Task<void> update_look(UpdateLook look) {
  const auto file = look.home / kFileName;
  Looked looked = co_await run_blocking([&] { return looked_read(file); });
  if (looked.looked_ms == 0 || since(look.now_ms, looked.looked_ms) >= kUpdateDayMs) {
    // Set before the attempt: a failed look waits a day like any other.
    looked.looked_ms = look.now_ms;
    auto executor = co_await boost::asio::this_coro::executor;
    ReleaseClient client{std::make_shared<http::Client>(executor), app::program_user_agent(), look.limit};
    auto read = release_list_read(client, look.releases_address, look.keys);
    auto list = co_await with_timeout(std::move(read), look.limit);
    if (list) looked.newest = list->version;
  }
  if (auto notice = update_notice(looked, look.running, look.now_ms)) {
    if (look.say) look.say(*notice);
    looked.told_ms = look.now_ms;
  }
  // A whole new file renamed into place: two commands ending at once leave one
  // of their records, never a mix or a cut-off file.
  const std::string text = looked_text(looked);
  [[maybe_unused]] auto written = co_await run_blocking([&] { return files::write_file_atomic(file, text); });
}

Task<void> update_check(std::filesystem::path home, std::string running) {
  if (std::getenv("TOVRIN_NO_UPDATE_CHECK")) co_return;
  // Finding the layout resolves the program's path on disk: off the I/O threads.
  if (!co_await run_blocking([] { return app::install_layout().has_value(); })) co_return;
  UpdateLook look{.home = std::move(home),
                  .running = std::move(running),
                  .releases_address = app::releases_address(),
                  .keys = built_in_release_keys(),
                  .now_ms = app::hosting::unix_now_ms(),
                  .say = say_on_stderr};
  co_await update_look(std::move(look));
}

}  // namespace tovrin::install
