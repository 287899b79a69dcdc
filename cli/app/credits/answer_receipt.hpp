// The receipt of a paid answer as the person sees it: the footer after a one-off
// question, the receipt check's verdict, and checking one entry from the credits view.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/ledger_ops.hpp"
#include "cli/app/central/receipts.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::credits {

/// The words for a computer's kind word ("a Mac", "an NVIDIA computer", …).
std::string computer_kind_text(std::string_view kind);

/// What answered and how it settled.
struct AnsweredBy {
  std::optional<std::string> failure;  // the answer's failure note
  std::optional<std::string> kind;     // the answering computer's kind word
  std::optional<rings::Settlement> settlement;  // a paid job on the public network
  bool skip_receipt = false;
};

/// Where the question went: a private group (its name), the public network, or elsewhere.
struct AskedWhere {
  enum class Kind { group, public_network, elsewhere } kind = Kind::elsewhere;
  std::string group;
};

/// What the receipt check needs: the client, the pinned keys, the home folder
/// that keeps receipts and the step's settlement summary (null: not kept).
struct ReceiptCheckInputs {
  std::shared_ptr<const central::ServerClient> client;
  central::LogKeys keys;
  std::filesystem::path home;
  json::Json summary;
};

/// The receipt check's verdict.
struct ReceiptVerdict {
  enum class Kind { signed_, failed, not_yet } kind = Kind::not_yet;
  std::uint64_t witnesses = 0;
  std::string text;
};

/// Fetches the entry's receipt for up to `budget` (20 s for the footer), checks
/// it, keeps it with the summary when there is one, and gives the verdict.
Task<ReceiptVerdict> receipt_verdict(ReceiptCheckInputs inputs, std::uint64_t entry,
                                     std::chrono::milliseconds budget = std::chrono::seconds(20));

/// Runs the receipt check as its own task on `executor`, owning copies of what
/// it needs, and hands `send` the verdict once when it is signed or failed; a
/// verdict of not yet signed sends nothing. Returns at once.
void check_receipt_in_background(boost::asio::any_io_executor executor, ReceiptCheckInputs inputs,
                                 std::uint64_t entry, std::function<void(ReceiptVerdict)> send);

/// Writes the footer's lines (each ending in a line feed) through `write`; on a
/// terminal (`terminal`) it waits for the receipt's verdict, else it only says
/// how to check it later. Never fails.
Task<void> print_answer_receipt(AnsweredBy answer, AskedWhere where, std::optional<ReceiptCheckInputs> check,
                                bool terminal, std::function<void(const std::string&)> write);

/// One entry checked from the credits view: the words and whether they report a failure.
struct EntryCheck {
  std::string words;
  bool failed = false;
};

/// The words when an entry's receipt could not be fetched. Pure.
std::string receipt_entry_error_words(std::uint64_t entry, const central::ReceiptMiss& miss);
/// Opens the account's client, fetches, checks and keeps the entry's receipt, and
/// gives one line for the view. Never fails.
Task<EntryCheck> receipt_entry_check(std::filesystem::path home, std::uint64_t entry);

}  // namespace tovrin::app::credits
