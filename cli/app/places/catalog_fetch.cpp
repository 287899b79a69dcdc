// Fetching the catalog again from the public catalog service.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/settings/command_helpers.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::places {
namespace {

constexpr std::uint64_t kCatalogLimit = 67108864;

Status write_catalog(const std::filesystem::path& path, const std::string& text) {
  TOVRIN_TRY_STATUS(files::ensure_private_dir(path.parent_path()));
  // A uniquely named temporary file beside the target, renamed over it: two
  // refreshes at once never write into one file, and the later rename wins.
  return files::write_file_atomic(path, text + "\n");
}

}  // namespace

Task<Result<Catalog>> catalog_fetch(std::filesystem::path home) {
  const std::string url = app::catalog_service_address();
  // Shown in errors without user information, query or fragment.
  const std::string address = http::url_for_errors(url);
  http::Request request;
  request.url = url;
  request.follow_redirects = false;
  request.connect_limit = std::chrono::milliseconds(10'000);
  request.total_limit = std::chrono::milliseconds(60'000);
  request.headers.push_back({"User-Agent", app::program_user_agent()});
  auto client = http_client_no_redirects(co_await boost::asio::this_coro::executor);
  auto opened = app::add_context_line(co_await client->open(std::move(request)), fmt::format("{} didn't answer", address));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  http::BodyStream stream = std::move(*opened);
  if (stream.status() < 200 || stream.status() > 299)
    co_return fail(fmt::format("{} answered {}", address, status_words(stream.status())));
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error().context(fmt::format("{} broke off", address)));
    if (!*chunk) break;
    if ((*chunk)->size() > kCatalogLimit - body.size())
      co_return fail(fmt::format("{} sent more than {} MB", address, kCatalogLimit / 1048576));
    body += **chunk;
  }
  auto doc = app::add_context_line(json::parse_strict(body), fmt::format("{} sent something that isn't JSON", address));
  body = std::string();
  if (!doc) co_return std::unexpected(std::move(doc).error());
  json::Json refreshed = catalog_refresh(*doc, app::today_text(), address);
  // Checked as it is read: escape sequences from the service never reach the file.
  json::clean_outside_strings(refreshed);
  const std::string text = json::dump_compact(refreshed);
  const auto path = catalog_path(home);
  auto catalog = catalog_parse(text, path);
  if (!catalog) co_return std::unexpected(std::move(catalog).error());
  bool any = false;
  for (const auto& [id, p] : catalog->providers) any = any || !p.models.empty();
  if (!any) co_return fail(fmt::format("{} listed none of the models tovrin code works with", address));
  auto written = co_await run_blocking([&] { return write_catalog(path, text); });
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::move(*catalog);
}

}  // namespace tovrin::places
