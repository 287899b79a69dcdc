// The public network's numbers and the joined request of the status screens.
#include "cli/app/central/public_views.hpp"

#include <cerrno>

#include "cli/app/central/ledger_ops.hpp"

namespace tovrin::app::central {
namespace {

using Limit = std::optional<std::chrono::steady_clock::duration>;

// One request's answer into its slot, within the limit when there is one.
template <class T>
Task<void> into(Task<Result<T>> request, Result<T>& out, Limit limit, bool& late) {
  if (!limit) {
    out = co_await std::move(request);
    co_return;
  }
  out = co_await with_timeout(std::move(request), *limit);
  if (!out && out.error().os_errno() == ETIMEDOUT) late = true;
}

}  // namespace

Task<Result<ForestView>> client_forest(const ServerClient& client) {
  auto answer = co_await client.send(client.request("GET", "/v1/forest"));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return client_send(*answer, forest_view_read);
}

Task<PublicViews> public_views_fetch(const ServerClient& client, std::uint64_t page_size,
                                     std::optional<std::uint64_t> before, Limit limit) {
  // Cancelling a group of requests from outside is what Boost 1.81's parallel
  // group gets wrong, so the limit is each request's own.
  PublicViews views;
  std::vector<Task<void>> tasks;
  tasks.push_back(into(client_account_request(client), views.account, limit, views.late));
  tasks.push_back(into(client_forest(client), views.forest, limit, views.late));
  tasks.push_back(into(client_models(client), views.models, limit, views.late));
  tasks.push_back(into(client_entries_page(client, before, page_size), views.entries, limit, views.late));
  co_await join_all(std::move(tasks));
  co_return views;
}

}  // namespace tovrin::app::central
