// The conversation's messages and what is made of each once.
#include "cli/agent/turn/messages.hpp"

#include <atomic>
#include <string_view>

#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"

namespace tovrin::agent {

namespace {

bool memo_turn_key(std::string_view key) {
  return key == "tovrin_part" || key == "tovrin_step" || key == "tovrin_label" || key == "tovrin_pieces" ||
         key == "tovrin_pictures";
}

bool is_user(const json::Json& message) {
  const std::string* role = message.is_object() ? json::string_at(message, "role") : nullptr;
  return role && *role == "user";
}

json::Json memo_for_model(const json::Json& message, bool keep_reasoning) {
  if (!message.is_object()) return message;
  json::Json out = json::Json::object();
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (memo_turn_key(it.key())) continue;
    if (it.key() == "reasoning_content" && !keep_reasoning) continue;
    out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

const std::string& PartText::empty_text() {
  static const std::string empty;
  return empty;
}

TurnMessages& TurnMessages::operator=(std::vector<json::Json> values) {
  items_ = std::move(values);
  memos_.clear();
  last_user_.reset();
  totals_drop_from(0);
  return *this;
}

void TurnMessages::push_back(json::Json value) {
  const bool user = is_user(value);
  items_.push_back(std::move(value));
  if (user) last_user_ = std::optional<std::size_t>(items_.size() - 1);
}

void TurnMessages::pop_back() {
  items_.pop_back();
  if (memos_.size() > items_.size()) memos_.resize(items_.size());
  last_user_.reset();
  totals_drop_from(items_.size());
}

void TurnMessages::clear() {
  items_.clear();
  memos_.clear();
  last_user_.reset();
  totals_drop_from(0);
}

void TurnMessages::resize(std::size_t count) {
  items_.resize(count);
  if (memos_.size() > count) memos_.resize(count);
  last_user_.reset();
  totals_drop_from(count);
}

json::Json& TurnMessages::edit(std::size_t i) {
  if (i < memos_.size()) memos_[i].reset();
  last_user_.reset();  // the caller may change the role
  totals_drop_from(i);
  return items_.at(i);
}

std::optional<std::size_t> TurnMessages::last_user() const {
  if (!last_user_) {
    last_user_.emplace();
    for (std::size_t i = items_.size(); i-- > 0;)
      if (is_user(items_[i])) {
        *last_user_ = i;
        break;
      }
  }
  return *last_user_;
}

const MessageMemo& TurnMessages::memo(std::size_t i) const {
  if (memos_.size() < items_.size()) memos_.resize(items_.size());
  std::shared_ptr<const MessageMemo>& slot = memos_.at(i);
  if (!slot) {
    const json::Json& message = items_[i];
    auto made = std::make_shared<MessageMemo>();
    made->read = std::make_shared<const SentMessage>(memo_for_model(message, false));
    made->thinking = message.is_object() && message.contains("reasoning_content")
                         ? std::make_shared<const SentMessage>(memo_for_model(message, true))
                         : made->read;
    made->pictures_tokens = message_pictures_tokens(message);
    made->picture_bytes = picture_bytes_in_json(message);
    const json::Json* content = message.is_object() ? json::member_at(message, "content") : nullptr;
    if (content && content->is_array())
      for (const json::Json& part : *content) {
        const std::string* type = part.is_object() ? json::string_at(part, "type") : nullptr;
        made->picture_parts = made->picture_parts || (type && *type == "image_url");
      }
    slot = std::move(made);
  }
  return *slot;
}

std::uint64_t TurnMessages::Stamp::next() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TurnMessages::totals_drop_from(std::size_t i) {
  rewrites_.value = Stamp::next();
  if (i >= totals_count_) return;
  totals_ = {};
  totals_count_ = 0;
}

const MemoTotals& TurnMessages::totals() const {
  for (; totals_count_ < items_.size(); ++totals_count_) {
    const MessageMemo& m = memo(totals_count_);
    totals_.pictures_tokens = saturating_add(totals_.pictures_tokens, m.pictures_tokens);
    totals_.picture_bytes = saturating_add(totals_.picture_bytes, m.picture_bytes);
    if (m.picture_parts) ++totals_.picture_parts;
  }
  return totals_;
}

void to_json(json::Json& out, const TurnMessages& messages) { out = messages.all(); }

}  // namespace tovrin::agent
