// The task's conversation with the model and the bookkeeping around it:
// appending messages with their record lines, the result records that shadow
// every tool result, the context parts of what the next step reads, clearing
// older results to make room, and the person's drop of a step's results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The recorded and shown form of a part: kind, label, tokens, step, id.
ContextPart context_part_of(const PromptPart& part);

/// The header of the message that carries the pinned files.
inline constexpr std::string_view kPinnedFilesHeader =
    "(Files the person pinned, read again before each step as they are now:)";

/// Appends a message and writes its "msg" record {"message"}.
void turn_push_message(TurnState& state, json::Json message);
/// The same for a message that carries helpers' reports: the record also holds
/// them ("reports"), so a resumed task's context map still shows them.
void turn_push_message(TurnState& state, json::Json message, const std::vector<HelperReportLinks>& reports);
/// Helpers' reports as a record keeps them: [{"helper", "title", "links": [[words, address]]}].
json::Json helper_reports_json(const std::vector<HelperReportLinks>& reports);
/// The same read back; entries that aren't whole are left out. Pure.
std::vector<HelperReportLinks> helper_reports_from_json(const json::Json& value);
/// The same for the person's own message: the record carries "yours": true and
/// a copy goes into `yours`.
void turn_push_person_message(TurnState& state, json::Json message);

/// The first line holding more than white space, cut to 80 characters with
/// "..." after a cut; empty when there is none.
std::string first_line_label(std::string_view text);

/// The first 6 bytes of the text's SHA-256 as 12 lowercase hexadecimal digits.
std::string text_key_hex12(std::string_view text);

/// A message's "content" as text: a string itself, anything else "".
std::string_view message_content(const json::Json& message);

/// The token counts of the pictures a message lists under "tovrin_pictures", less those taken out.
std::uint64_t message_pictures_tokens(const json::Json& message);
/// A message's estimate in tokens: its compact JSON without the turn's own
/// keys, less its picture data, by the turn's rule, plus its pictures' tokens.
std::uint64_t message_token_estimate(const TurnState& state, const json::Json& value);
/// The sum of `message_pictures_tokens` over the conversation.
std::uint64_t pictures_total_weight(const std::vector<json::Json>& messages);
/// The same over the task's conversation, read from its running totals (each
/// message's weight is made once, as it joins).
std::uint64_t pictures_total_weight(const TurnMessages& messages);

/// The prompt view's sections: cut before every "\n\n(" except one at the
/// very start and the first one after it.
std::vector<std::string_view> prompt_view_sections(std::string_view text);

/// The context parts of the step's request, in order.
std::vector<PromptPart> turn_context_parts(const TurnState& state, const StepRequest& request);
/// The same parts, each handed to the visitor as it is kept (a message's part
/// as made once), with the kind and tokens it has at this step, and the
/// record's bytes kept with a message's part (null for a part made now).
using PartVisitor = std::function<void(const PromptPart& part, const std::string& kind, std::uint64_t tokens,
                                       PartRecordBytes* kept)>;
void turn_context_parts_each(const TurnState& state, const StepRequest& request, const PartVisitor& visit,
                             std::size_t first_message = 0);

/// The step's "context" record line, the bytes `context_record_text` gives for
/// `turn_context_parts`: the conversation's parts are kept joined from step to
/// step (`RecordPartsKept`) and only the parts of messages added since are made,
/// while the messages only grew and no part's kind or tokens can have moved.
/// The line comes in its pieces, the kept parts among them as they are kept
/// (good until the state's next step).
ContextRecordText::Around turn_context_record_line(const TurnState& state, const StepRequest& request,
                                                   std::uint64_t at_ms, std::uint32_t step, std::uint64_t room,
                                                   std::uint64_t total);

/// The key that names a part from one step to the next ("tools",
/// "turn:{step}:{kind}", "call:{id}", "pin:{path}", "summary:{step}", ...).
std::string piece_key(const PromptPart& part);

/// One candidate for clearing: what clearing it saves and whether it is a search.
struct ClearCandidate {
  std::uint64_t saving = 0;
  bool search = false;
};
/// Searches first, then the rest, each in order, taken while their sum is below
/// `need`; the positions taken in ascending order, or none when their sum is 0
/// or below `least`.
std::vector<std::size_t> results_to_clear(const std::vector<ClearCandidate>& candidates, std::uint64_t need,
                                               std::uint64_t least);

/// The words that stand for a result once it is cleared to fit: "(output of step
/// {step} cleared: {label}; run it again if you need it)". A task's and a helper's
/// clearing alike.
std::string cleared_note(std::uint64_t step, std::string_view label);

/// What clearing each given record of `pieces` would save (its message's
/// estimate less that of the words left in its place), and whether it is a search.
std::vector<ClearCandidate> cleared_result_savings(const TurnState& state, const std::vector<std::size_t>& positions);

/// Records of `pieces` from the oldest up to (not including) the three newest,
/// not cleared yet.
std::vector<std::size_t> uncleared_result_indexes(const TurnState& state);
/// The records of `pieces` made again from the conversation as it stands: the
/// tool results still in it keep their records (at their new places), results
/// without one get a new one. After a summary (`summary_step`), a new record
/// counts as the step before the summary's and is labelled by its first line.
void turn_rebuild_pieces(TurnState& state, std::optional<std::uint32_t> summary_step = std::nullopt);
/// Records of `pieces` of one step, not cleared yet, oldest first.
std::vector<std::size_t> step_result_indexes(const TurnState& state, std::uint32_t step);

/// Clears older results until `need` tokens are freed (nothing when that frees
/// less than `least`); returns how many it cleared.
std::size_t turn_clear_old_results(TurnState& state, std::uint64_t need, std::uint64_t least);
/// The person's drop of one step's results; returns how many were dropped.
std::size_t turn_drop_step_results(TurnState& state, std::uint32_t step);

/// The keys of the parts of messages before `cut`, for a summary that replaces
/// them; the request is shaped with `credits_left` as the caller shapes its own.
std::vector<std::string> turn_summarised_part_keys(TurnState& state, std::uint64_t credits_left, std::size_t cut);

/// Entries of `folder/name` whose names begin with a digit; 0 when it can't be listed.
std::size_t count_numbered_entries(const std::filesystem::path& folder, std::string_view name);

/// A call's arguments as they go back to a model: the text when it is a JSON
/// object, else "{}".
std::string tool_call_arguments_object(std::string_view arguments);

}  // namespace tovrin::agent
