// Pictures in a step: the pictures message and its captions, the question
// before pictures go to a place other than this computer, the pictures the
// read tool opened sent after the step's calls, and the conversation's pictures
// taken out before each step where they can't go or don't fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/turn/messages.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// What one message's pictures (and the conversation's) may weigh: the bytes of
/// their data addresses.
inline constexpr std::uint64_t kPicturesRoom = 3'145'728;

/// "this model reads text only: /model to switch", and the public network's reason.
using tools::kPublicNetworkReason;
using tools::kTextOnlyReason;

/// One picture a message still carries, as its "tovrin_pictures" entry lists it.
struct PictureEntry {
  std::uint64_t number = 0;
  std::string name;
  std::uint64_t width = 0, height = 0, tokens = 0;
};

/// The entries of a message's "tovrin_pictures" not marked "out": true, in
/// order; a field missing or of the wrong type reads as 0 or an empty name.
std::vector<PictureEntry> pictures_kept_in(const json::Json& message);

/// "{width}×{height}" of a picture as sent.
std::string picture_size_text(const tools::Picture& picture);
/// "(Picture {n}: {name}, {w}×{h}[, scaled down from {w}×{h}].)".
std::string picture_caption(const tools::Picture& picture, std::uint64_t number);

/// The pictures message: "role" "user"; "content" an optional text part (when the
/// text holds more than white space), then for each picture its caption and its
/// "image_url" part with a data address; "tovrin_part" "pictures"; and
/// "tovrin_pictures", one entry per picture (number, name, width, height,
/// tokens, bytes). Pictures are numbered from `first_number`.
json::Json pictures_to_message_parts(std::optional<std::string_view> text, const std::vector<tools::Picture>& pictures,
                                     std::uint64_t first_number);

/// Replaces every picture part of the message by "(picture {n}, {name}, taken
/// out: {reason})" and marks its "tovrin_pictures" entries "out"; the number of
/// parts replaced (0 when "content" isn't a list).
std::size_t pictures_take_out_of_message(json::Json& message, std::string_view reason);

/// Takes the pictures out of the oldest messages first until the picture data of
/// all of them is at most `limit` bytes; "picture {n} ({name})" for each taken out.
std::vector<std::string> pictures_drop_oldest_to_fit(TurnMessages& messages, std::uint64_t limit);

/// At the start of each step: where the model can read pictures, the oldest
/// leave until the conversation's fit in one request; where it can't, every
/// picture leaves. The person is told in one note.
void pictures_drop_to_fit_engine(TurnState& state);

/// The picture format of a file by its first bytes; none for a file that isn't
/// a regular file, can't be read or isn't a picture. Blocking.
std::optional<tools::PictureKind> picture_kind_of_file(const std::filesystem::path& path);
/// The path of `name` when it resolves inside the project to a picture file
/// whose name doesn't usually hold secrets; else none. Blocking.
std::optional<std::filesystem::path> mention_picture_path(const tools::ToolContext& project, const std::string& name);

/// The pictures a message names with an "@" before the name: each name once,
/// in the order of the text, with its resolved path, when it resolves inside
/// the project to a picture file whose name doesn't usually hold secrets.
/// Blocking (reads the first bytes of each named file).
std::vector<std::pair<std::string, std::filesystem::path>> pictures_named_in_message(const tools::ToolContext& project,
                                                                        std::string_view text);

/// The pictures that go with the person's message: those the host put in the
/// task's queue (taken out, the queue left empty), then those the message
/// names. Where the model reads text only, or on the public network, none
/// goes: each is named in `notes` for the person and in `model_text` for the
/// model. Otherwise they are fitted into one request in order, and each kept
/// one is noted. Blocking (reads the named files).
std::vector<tools::Picture> pictures_attach_to_message(TurnState& state, std::string_view text,
                                                       std::vector<std::string>& notes, std::string& model_text);

/// The person's pictures that go with their message: one message of picture
/// parts and no text, numbered from 1, then a "pictures" record ("by" "you",
/// their count and their token estimate). Nothing for an empty list.
void turn_push_pictures(TurnState& state, const std::vector<tools::Picture>& pictures);

/// What the question about pictures decided.
enum class PicturesDecision { send, keep_back, end };

/// Whether `pictures` may go to the task's place: without a question on this
/// computer, with `--send-pictures`, or to a place the person said yes to
/// before; never where the model can't read them; otherwise the person is
/// asked (the question event and record first), and with nobody to ask the
/// task ends needs_yes. `end` comes with the outcome (stopped or needs_yes).
/// The wait for the answer races `stop`.
Task<std::pair<PicturesDecision, std::optional<TaskOutcome>>> turn_ask_send_pictures(
    TurnState& state, const std::vector<tools::Picture>& pictures, StopSignal stop);

/// After the step's calls: the pictures the read tool opened in the step go to
/// the model in one message, or a message says they weren't sent. The queue is
/// emptied whatever happens; when `step_ended` (a call ended the task) they are
/// dropped without a word. Gives the outcome that ends the loop, if any.
Task<std::optional<TaskOutcome>> turn_pictures_phase(TurnState& state, std::uint32_t step, bool step_ended,
                                                     StopSignal stop);

}  // namespace tovrin::agent
