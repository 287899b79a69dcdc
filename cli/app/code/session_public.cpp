// The public network's record of a code session, its delegated spending key
// and the public network's models.
#include "cli/app/code/session_public.hpp"

#include <chrono>

#include <fmt/format.h>
#include <sodium.h>

#include "base/text.hpp"
#include "cli/app/central/ledger_ops.hpp"
#include "cli/app/central/server_error.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/receipts.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/serve/session.hpp"

namespace tovrin::app::code {

Task<Result<PublicRecord>> places_public_record(std::shared_ptr<SessionPlaces> places) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto held = co_await places->public_gate(ex).hold();
  if (!held) co_return std::unexpected(std::move(held).error());
  if (places->public_slot) co_return *places->public_slot;
  auto opened = co_await account::server_client_open_public(places->context->home);
  if (!opened) co_return fail(opened.error().text());
  auto& [config, client] = *opened;
  PublicRecord record{client, config.default_model, credits::pinned_log_keys(config)};
  // The session spends with a key the account lends it for the day.
  if (client_key_matches_account(*client)) record.client = co_await delegate_spending_key(places, client);
  places->public_slot = record;
  co_return record;
}

Task<std::shared_ptr<central::ServerClient>> delegate_spending_key(std::shared_ptr<SessionPlaces> places,
                                                                  std::shared_ptr<central::ServerClient> client) {
  rings::Fixed<32> seed{};
  randombytes_buf(seed.data(), seed.size());
  rings::KeyPair key = rings::KeyPair::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  const rings::Key32 public_key = key.public_key();
  const std::uint64_t expires = hosting::unix_now_ms() + 86'400'000;
  // client_delegate_key posts once more, with a fresh nonce, when the first is
  // refused for its nonce. Arguments of an awaited call are named first: g++ 12
  // mishandles temporaries there.
  std::string label = places->context->device_label;
  const std::uint64_t cap = places->context->daily_limit_micro_credits;
  const Result<std::uint64_t> posted = co_await account::client_delegate_key(*client, std::move(label), public_key, cap, expires);
  if (!posted) {
    // The warning waits for the session to show it, before the next paid step; it
    // is said in the places' words around the post's own text.
    const Error refused = central::server_refused_error(posted.error().innermost());
    places->warn(serve::own_key_this_time_words("tovrin code", refused.text()));
    co_return client;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<central::ServerClient> spending = serve::client_with_key(executor, *client, std::move(key));
  places->set_delegation(SessionDelegation{client, public_key});
  co_return spending;
}

namespace {

// The check's own frame holds the client and the keys: the caller's function
// object may be gone before the fetch ends.
Task<Status> session_receipt_fetch(std::shared_ptr<central::ServerClient> client, central::LogKeys keys,
                                   std::optional<ReceiptKeeping> keeping, std::uint64_t entry,
                                   std::chrono::milliseconds limit) {
  // Named, not a braced temporary in the co_await: g++ 12 destroys those twice.
  std::optional<central::ReceiptKeep> keep;
  if (keeping) keep = central::ReceiptKeep{std::filesystem::path(keeping->home), std::move(keeping->job)};
  central::ReceiptOutcome outcome =
      co_await central::receipt_fetch_checked(std::move(keep), limit, *client, std::move(keys), entry);
  if (std::holds_alternative<central::ReceiptChecked>(outcome)) co_return Status{};
  if (const auto* failed = std::get_if<central::ReceiptFailed>(&outcome)) co_return fail(failed->text);
  co_return fail("its receipt isn't signed by the witnesses yet");
}

}  // namespace

ReceiptCheck public_receipt_check(const PublicRecord& record) {
  return [client = record.client, keys = record.log_keys](std::optional<ReceiptKeeping> keep, std::uint64_t entry,
                                                          std::chrono::milliseconds limit) {
    return session_receipt_fetch(client, keys, std::move(keep), entry, limit);
  };
}

std::vector<places::PlaceModel> public_models_read(const json::Json& body, const std::optional<std::string>& first) {
  std::vector<places::PlaceModel> out;
  const json::Json* data = body.is_object() ? json::member_at(body, "data") : nullptr;
  if (!data || !data->is_array()) return out;
  for (const json::Json& item : *data) {
    const std::string* id = item.is_object() ? json::string_at(item, "id") : nullptr;
    if (!id) continue;
    places::PlaceModel m;
    m.id = *id;
    if (const json::Json* w = json::member_at(item, "context_length");
        w && w->is_number_unsigned() && w->get<std::uint64_t>() < 4'294'967'296ULL)
      m.window = static_cast<std::uint32_t>(w->get<std::uint64_t>());
    if (const std::string* c = json::string_at(item, "price_class")) {
      if (*c == "s") m.credit_prices = std::pair<std::uint64_t, std::uint64_t>{2, 6};
      else if (*c == "m") m.credit_prices = std::pair<std::uint64_t, std::uint64_t>{8, 30};
      else if (*c == "l") m.credit_prices = std::pair<std::uint64_t, std::uint64_t>{30, 120};
    }
    out.push_back(std::move(m));
  }
  if (first) {
    auto it = std::find_if(out.begin(), out.end(), [&](const places::PlaceModel& m) { return m.id == *first; });
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

Task<Result<std::vector<places::PlaceModel>>> public_place_models(std::shared_ptr<SessionPlaces> places) {
  auto opened = co_await account::server_client_open_public(places->context->home);
  if (!opened) co_return fail(opened.error().text());
  const auto& [config, client] = *opened;
  auto answer = co_await client->send(client->request("GET", "/v1/models"));
  if (!answer) co_return fail(answer.error().text());
  auto body = central::client_send_models(*answer);
  if (!body) co_return fail(body.error().text());
  co_return public_models_read(*body, config.default_model);
}

Task<Result<PublicStart>> public_first_choice(std::optional<std::string> model, std::shared_ptr<SessionPlaces> places) {
  auto record = co_await places_public_record(places);
  if (!record) co_return std::unexpected(std::move(record).error());
  // The model asked for, else the account's default, else the network's first:
  // only the last asks the central server.
  auto chosen = co_await central::client_pick_public_model(model, record->default_model, *record->client);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  PublicStart start;
  start.model = std::move(*chosen);
  // The window the network lists for it, when it lists one.
  std::string listed_as = start.model;
  start.window = co_await central::client_public_models(*record->client, std::move(listed_as));
  auto ex = co_await boost::asio::this_coro::executor;
  ModelPlace place(PublicModelPlace{public_receipt_check(*record), record->client});
  std::string name = start.model;
  start.client = co_await model_client_state_new(ex, std::move(place), std::move(name), places->context->scrub);
  start.client = model_client_with_home_text(std::move(start.client), places->context->home.string());
  places->context->add_made(start.client);
  co_return start;
}

}  // namespace tovrin::app::code
