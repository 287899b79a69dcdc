// Ledger operations posted in the account's name (the nonce, the post and its
// one repeat on "bad nonce"), one entry's receipt and one page of the account's
// entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/entries.hpp"
#include "network/rings-core/ledger.hpp"

namespace tovrin::app::central {

/// Builds the operation to sign for a nonce; the caller fixes every other field.
using LedgerOpBuild = std::function<rings::LedgerOp(std::uint64_t nonce)>;

/// Why a ledger post gave no index: the error's text (callers inspect it), and
/// whether it is the server's refusal (an answer outside 2xx) rather than an
/// answer never had, a nonce never fetched or an accepted post naming no index.
struct LedgerMiss {
  std::string text;
  bool refused = false;
};

/// The ledger index of a posted operation, or why there is none.
using LedgerPost = std::expected<std::uint64_t, LedgerMiss>;

/// Signs and posts one operation to `path` under the client's nonce lock: the
/// held nonce, else the account's `nonce` + 1 fetched now. A 2xx answer moves the
/// nonce on (also when it names no index); another status empties it; a failed
/// fetch or send leaves it. The request follows no redirect (it carries a
/// signature). Runs on the caller's executor; cancelling drops the lock.
Task<LedgerPost> client_ledger_op_post(ServerClient& client, std::string path, LedgerOpBuild build);
/// One post, and exactly one more when the first error's text holds "bad nonce".
Task<LedgerPost> client_ledger_op_submit(ServerClient& client, std::string path, LedgerOpBuild build);

/// Why a receipt could not be had: the answer's status and code when the server
/// refused (0 and none when no answer came or the body didn't read), and the error.
struct ReceiptMiss {
  int status = 0;
  std::optional<std::string> code;
  Error error;
};

/// GET /v1/receipts/{entry} with a freshly signed account header; one request.
Task<std::expected<ReceiptView, ReceiptMiss>> client_receipt_get(const ServerClient& client, std::uint64_t entry);

/// One page of the account's entries: `limit` of them, older than `before` when given.
/// 403 to a device's key gives the unauthorized sentence; other refusals the
/// server's words; a body that doesn't read the reader's error.
Task<Result<EntriesView>> client_entries_page(const ServerClient& client, std::optional<std::uint64_t> before,
                                              std::uint64_t limit);

}  // namespace tovrin::app::central
