// The public network for a code session: its record (the central server's
// client the session spends through) made once, with a spending key of its
// own delegated for the session when this computer signs with the account's
// key, and the models the public network offers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/code/session_places.hpp"
#include "base/json.hpp"
#include "cli/session/worker/places.hpp"

namespace tovrin::app::code {

/// The public network's record for the session: made once, then reused. When
/// this computer signs with the account's key, a fresh key is delegated (its
/// cap the session's daily allowance, for 24 hours) and used instead; when the
/// central server refuses it, the session is warned "(-_-)  tovrin code spends
/// with your account's key this time: …" once and the account's key is used.
Task<Result<PublicRecord>> places_public_record(std::shared_ptr<SessionPlaces> places);

/// Lets a fresh key spend for the account of `client` (signing with the
/// account's own key) for 24 hours within the session's daily allowance,
/// under this computer's device label; the delegation is kept for the close
/// and the client signing with the new key given. Refused (after one more post
/// for a stale nonce): the session is warned "(-_-)  tovrin code spends with
/// your account's key this time: tovrin' server refused: …" and `client` given.
Task<std::shared_ptr<central::ServerClient>> delegate_spending_key(std::shared_ptr<SessionPlaces> places,
                                                                  std::shared_ptr<central::ServerClient> client);

/// The receipt check of the session's public steps: the entry's receipt
/// fetched from tovrin' server, checked against the pinned log key and
/// witnesses and kept in receipts.jsonl; one not yet signed within the limit
/// is a failure the client keeps to try again at the session's end.
ReceiptCheck public_receipt_check(const PublicRecord& record);

/// The public network opened for the session's start: the model (the one
/// asked for, else the account's default, else the first listed), its window
/// when listed, and the client its steps go through.
struct PublicStart {
  std::string model;
  std::optional<std::uint32_t> window;
  std::shared_ptr<RozaduClient> client;
};
Task<Result<PublicStart>> public_first_choice(std::optional<std::string> model, std::shared_ptr<SessionPlaces> places);

/// The models of the central server's list (GET /v1/models, as tovrin models
/// asks it), the account's default model first; an error in the words of the
/// account's opening, the request or the answer.
Task<Result<std::vector<places::PlaceModel>>> public_place_models(std::shared_ptr<SessionPlaces> places);

/// Reads the central server's model list: ids, windows and price classes, the
/// model named `first` moved to the front. Pure.
std::vector<places::PlaceModel> public_models_read(const json::Json& body, const std::optional<std::string>& first);

}  // namespace tovrin::app::code
