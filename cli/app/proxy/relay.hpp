// The streamed Chat Completions answer passed on line by line: the system's
// comment lines taken out (the settlement counted and kept), scrubbed values
// put back, one id for every chunk, held text released before [DONE].
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/app/proxy/answer/writer.hpp"
#include "cli/app/proxy/chunk_tree.hpp"
#include "cli/app/proxy/state.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::app::proxy {

struct ScrubRestorerKey {
  std::uint64_t choice = 0;
  std::string field;  // "content", "reasoning_content", "reasoning" or "tool:N"
  auto operator<=>(const ScrubRestorerKey&) const = default;
};

/// The relay's state for one answer.
struct RelayState {
  RestoreMap scrub_table;
  std::optional<std::string> relay_first_id;
  std::map<ScrubRestorerKey, RestoreStream> restorers;
  bool finished = false;  // a chunk gave a choice its "finish_reason"
  bool done = false;      // "data: [DONE]" went by
  ChunkTree chunk;        // the chunk being relayed, kept for its vectors' room
};

/// The words of an answer that broke off before its end.
inline constexpr std::string_view kAnswerBrokeOff = "the upstream's answer broke off before it was finished";

/// The one event that ends a streamed Chat Completions answer that broke off:
/// an error in the API's error form, and no [DONE] after it.
std::string proxy_broken_stream_event();

/// One line of the answering computer's body, its line feed included; gives
/// what the caller gets in its place (maybe nothing). Never fails.
std::string proxy_relay_line(RelayState& relay, const ProxyState& state, std::string_view line);

/// The task of one streamed Chat Completions answer: cuts the body into lines,
/// keeps the routed record, records settlements, and sends what the relay
/// gives of each piece read as one piece through the sink (nothing when it
/// gives nothing) until the body ends or the caller goes. A body that
/// ends or fails before its end (neither [DONE] nor a finish reason) ends the
/// caller's stream with `proxy_broken_stream_event`, so no client takes a
/// part of an answer for the whole of it.
Task<void> proxy_chat_relay_task(std::shared_ptr<const ProxyState> state, std::unique_ptr<AnswerBody> body,
                                 RestoreMap scrub_table, std::string model, PieceSink& sink);

}  // namespace tovrin::app::proxy
