// Posting signed ledger operations, fetching receipts and pages of entries.
#include "cli/app/central/ledger_ops.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/central/server_error.hpp"
#include "cli/app/places/direct.hpp"

namespace tovrin::app::central {
namespace {

// The ledger index of a 2xx answer's body, or nothing when it names none usable.
std::optional<std::uint64_t> ledger_index_of(std::string_view body) {
  auto value = json::parse_strict(to_valid_utf8(body), json::RepeatedKey::mark);
  if (!value || !value->is_object()) return std::nullopt;
  auto at = value->find("ledger_index");
  if (at == value->end() || !at->is_number_unsigned()) return std::nullopt;
  return at->get<std::uint64_t>();
}

http::Request ticket_request(const ServerClient& client, const std::string& path, const rings::LedgerOp& op) {
  http::Request r = client.request("POST", path);
  r.headers.push_back({"content-type", "application/json"});
  const std::string ticket = rings::ledger_op_text(rings::sign_ledger_op(op, client.key()));
  r.body = json::dump_compact(json::Json{{"ticket", ticket}});
  return r;
}

}  // namespace

Task<LedgerPost> client_ledger_op_post(ServerClient& client, std::string path, LedgerOpBuild build) {
  auto held = co_await client.next_nonce.hold();
  if (!held) co_return std::unexpected(LedgerMiss{held.error().text()});
  std::optional<std::uint64_t>& slot = held->value();
  std::uint64_t nonce = 0;
  if (slot) {
    nonce = *slot;
  } else {
    auto account = co_await client_account_request(client);
    if (!account) co_return std::unexpected(LedgerMiss{account.error().text()});
    nonce = account->nonce + 1;
  }
  auto answer = co_await client.open(ticket_request(client, path, build(nonce)));
  if (!answer) co_return std::unexpected(LedgerMiss{fmt::format("reaching tovrin's server: {}", answer.error().text())});
  // A body that breaks off is the transport's own words, the nonce as it was.
  auto whole = co_await answer->read_whole();
  if (!whole) co_return std::unexpected(LedgerMiss{whole.error().text()});
  std::string body = std::move(whole->body);
  if (answer->status() >= 200 && answer->status() <= 299) {
    slot = nonce + 1;
    auto index = ledger_index_of(body);
    if (!index) co_return std::unexpected(LedgerMiss{"tovrin's server didn't say where it was recorded"});
    co_return *index;
  }
  slot.reset();
  co_return std::unexpected(LedgerMiss{places::api_error_text(to_valid_utf8(body)), true});
}

Task<LedgerPost> client_ledger_op_submit(ServerClient& client, std::string path, LedgerOpBuild build) {
  LedgerPost first = co_await client_ledger_op_post(client, path, build);
  if (first || first.error().text.find("bad nonce") == std::string::npos) co_return first;
  LedgerPost second = co_await client_ledger_op_post(client, std::move(path), std::move(build));
  co_return second;
}

Task<std::expected<ReceiptView, ReceiptMiss>> client_receipt_get(const ServerClient& client, std::uint64_t entry) {
  http::Request r = client.request("GET", fmt::format("/v1/receipts/{}", entry));
  r.headers.push_back({"x-tovrin-account", client.account_header()});
  auto answer = co_await client.send(std::move(r));
  if (!answer) co_return std::unexpected(ReceiptMiss{0, std::nullopt, std::move(answer).error()});
  if (answer->status < 200 || answer->status > 299) {
    Refused refused = client_server_error(answer->status, answer->body);
    co_return std::unexpected(ReceiptMiss{answer->status, refused.code, refused_error(refused)});
  }
  auto view = client_send(*answer, receipt_view_read);
  if (!view) co_return std::unexpected(ReceiptMiss{answer->status, std::nullopt, std::move(view).error()});
  co_return std::move(*view);
}

Task<Result<EntriesView>> client_entries_page(const ServerClient& client, std::optional<std::uint64_t> before,
                                              std::uint64_t limit) {
  const std::string rest = before ? fmt::format("/entries?before={}&limit={}", *before, limit)
                                  : fmt::format("/entries?limit={}", limit);
  auto page = co_await client_account_request<EntriesView>(client, rest, entries_view_read);
  co_return page;
}

}  // namespace tovrin::app::central
