// The messages' compact JSON array as a step sends it, kept from step to step:
// a task's next step sends the same messages again and a few more, so only what
// follows the messages that still stand where they stood is written again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/model.hpp"

namespace tovrin::app {

/// Whether `kept` is `piece`: another message made at a dropped one's address
/// has another owner, since the kept weak pointer holds its own owner's block.
bool sent_message_same(const std::weak_ptr<const agent::SentMessage>& kept, const agent::SentMessagePtr& piece);

/// One client's last messages text. Not thread-safe: the client calls it under
/// its scrubber lock.
class SentMessagesText {
 public:
  /// A piece's text as it is sent (its compact JSON, scrubbed when the client
  /// scrubs). Called in order for every piece written again, never for those
  /// kept, so a message new to the scrubber gets its placeholders in order.
  using PieceText = std::function<std::string_view(const agent::SentMessagePtr&)>;

  /// The array of `pieces`' texts, "[" and "]" around, joined by commas. The
  /// leading pieces that are the same messages as last time keep their bytes.
  /// When nobody else holds the last text it grows in place; else a new one is
  /// made and the old one, still held, never changes.
  std::shared_ptr<const std::string> text(const std::vector<agent::SentMessagePtr>& pieces,
                                          const PieceText& piece_text);

 private:
  std::shared_ptr<std::string> text_;
  std::vector<std::weak_ptr<const agent::SentMessage>> pieces_;
  std::vector<std::size_t> ends_;  // where each piece's text ends in `text_`
};

}  // namespace tovrin::app
