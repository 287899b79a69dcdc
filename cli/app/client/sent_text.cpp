// The messages text kept from step to step.
#include "cli/app/client/sent_text.hpp"

#include <atomic>

namespace tovrin::app {

bool sent_message_same(const std::weak_ptr<const agent::SentMessage>& kept, const agent::SentMessagePtr& piece) {
  return !kept.owner_before(piece) && !piece.owner_before(kept);
}

std::shared_ptr<const std::string> SentMessagesText::text(const std::vector<agent::SentMessagePtr>& pieces,
                                                          const PieceText& piece_text) {
  std::size_t standing = 0;
  while (standing < pieces.size() && standing < pieces_.size() && sent_message_same(pieces_[standing], pieces[standing]))
    ++standing;
  if (text_ && standing == pieces.size() && standing == pieces_.size()) return text_;
  // The bytes of the standing messages, without the "]" or what followed them.
  const std::size_t kept = standing == 0 ? 1 : ends_[standing - 1];
  if (!text_ || text_.use_count() != 1) {
    // The last text is still being sent (or there is none): a new one, the old left as it was.
    auto fresh = std::make_shared<std::string>();
    if (text_) fresh->assign(*text_, 0, kept);
    else fresh->assign("[");
    text_ = std::move(fresh);
  } else {
    // The last holder's release (its reads of the text done) comes before these writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    text_->resize(kept);
  }
  pieces_.resize(standing);
  ends_.resize(standing);
  std::string& out = *text_;
  for (std::size_t i = standing; i < pieces.size(); ++i) {
    if (out.size() > 1) out += ',';
    out += piece_text(pieces[i]);
    pieces_.emplace_back(pieces[i]);
    ends_.push_back(out.size());
  }
  out += ']';
  return text_;
}

}  // namespace tovrin::app
