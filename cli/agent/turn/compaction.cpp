// The summary of the older part of a long conversation.
#include "cli/agent/turn/compaction.hpp"

namespace tovrin::agent {

Task<std::optional<TaskOutcome>> turn_compact(TurnState&, std::shared_ptr<ModelClient>, StopSignal, std::uint64_t,
                                              std::optional<std::uint64_t>, std::size_t) {
  co_return std::nullopt;
}

}  // namespace tovrin::agent
