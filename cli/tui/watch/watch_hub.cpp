// The event hub: publishing, the replay log and its limit, the open partials,
// subscribing, and the receivers the event stream drains.
#include "cli/tui/watch/watch_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace tovrin::tui::watch {

namespace asio = boost::asio;

struct HubReceiver::Wake {
  explicit Wake(asio::any_io_executor executor) : channel(executor, 1), timer(executor) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  asio::steady_timer timer;
};

struct StreamsOpen {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

HubReceiver::HubReceiver(asio::any_io_executor executor) : wake_(std::make_unique<Wake>(std::move(executor))) {}

HubReceiver::~HubReceiver() {
  if (!open_) return;
  {
    std::lock_guard lock(open_->mutex);
    --open_->count;
  }
  open_->ended.notify_all();
}

void HubReceiver::push(const SharedText& text, std::size_t behind) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (queue_.size() >= behind) {
      // Too far behind: the page loses its stream and subscribes anew.
      queue_.clear();
      ended_ = true;
    } else {
      queue_.push_back(text);
      ++pushed_;
    }
  }
  wake_->channel.try_send(boost::system::error_code{});
}

void HubReceiver::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_->channel.try_send(boost::system::error_code{});
}

HubReceiver::Taken HubReceiver::take_now() {
  std::lock_guard lock(mutex_);
  Taken taken;
  taken.texts.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  taken.ended = ended_ && taken.texts.empty();
  return taken;
}

void HubReceiver::written(std::size_t count) {
  std::lock_guard lock(mutex_);
  written_ += count;
}

bool HubReceiver::all_written() {
  std::lock_guard lock(mutex_);
  return ended_ || written_ >= pushed_;
}

asio::awaitable<HubReceiver::Taken> HubReceiver::take(std::chrono::milliseconds quiet) {
  Taken now = take_now();
  if (!now.texts.empty() || now.ended) co_return now;
  // The timer only wakes the wait; what arrived is looked at after it.
  wake_->timer.expires_after(quiet);
  std::weak_ptr<HubReceiver> self = weak_from_this();
  wake_->timer.async_wait([self](boost::system::error_code ec) {
    if (ec) return;
    if (auto receiver = self.lock()) receiver->wake_->channel.try_send(boost::system::error_code{});
  });
  (void)co_await wake_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  wake_->timer.cancel();
  co_return take_now();
}

std::uint64_t watch_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

std::string watch_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void pending_event_texts(const std::vector<nlohmann::json>& partials, std::vector<SharedText>& out) {
  for (const nlohmann::json& open : partials) out.push_back(std::make_shared<const std::string>(watch_json_text(open)));
}

std::string watch_sse_event(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 8);
  out += "data: ";
  out += json_text;
  out += "\n\n";
  return out;
}

EventHub::EventHub(HubLimits limits) : limits_(limits), open_(std::make_shared<StreamsOpen>()) {}

namespace {

// A field's text, "" when the value isn't an object or the field isn't a text:
// a message of an odd shape is passed on as it is, never thrown over.
std::string hub_word(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool hub_closes_partials(const nlohmann::json& event) {
  if (hub_word(event, "kind") == "idle") return true;
  auto found = event.find("event");
  if (found == event.end()) return false;
  const std::string type = hub_word(*found, "type");
  return type == "text" || type == "tool_call" || type == "step_done" || type == "task_done" ||
         type == "step_started";
}

// The kinds of event of which the log keeps only the latest, as a bit each:
// a step's context totals and its context map stand for the earlier steps'.
std::uint8_t hub_newest_only(const nlohmann::json& event) {
  if (hub_word(event, "kind") != "event") return 0;
  auto found = event.find("event");
  if (found == event.end()) return 0;
  const std::string type = hub_word(*found, "type");
  if (type == "context") return 1;
  if (type == "context_map") return 2;
  return 0;
}

}  // namespace

void EventHub::merge_partial(nlohmann::json event) {
  const nlohmann::json part = event.value("part", nlohmann::json());
  if (part == "call") {
    const nlohmann::json index = event.value("index", nlohmann::json());
    for (nlohmann::json& open : partials_)
      if (open.value("part", nlohmann::json()) == "call" && open.value("index", nlohmann::json()) == index) {
        open = std::move(event);
        return;
      }
    partials_.push_back(std::move(event));
    return;
  }
  if (!partials_.empty()) {
    nlohmann::json& last = partials_.back();
    auto last_piece = last.find("piece");
    auto piece = event.find("piece");
    // Merged only when both name their part by the same text and both pieces are text.
    if (part.is_string() && last.value("part", nlohmann::json()) == part && last_piece != last.end() &&
        last_piece->is_string() && piece != event.end() && piece->is_string()) {
      last_piece->get_ref<std::string&>() += piece->get_ref<const std::string&>();
      return;
    }
  }
  partials_.push_back(std::move(event));
}

void EventHub::publish(nlohmann::json event) {
  // Every message carries the moment it was published, whatever time it came with.
  if (event.is_object()) event["at"] = watch_now_ms();
  std::shared_ptr<const std::function<void(const nlohmann::json&)>> watcher;
  {
    std::lock_guard lock(watcher_mutex_);
    watcher = watcher_;
  }
  if (watcher) (*watcher)(event);
  const bool partial = hub_word(event, "kind") == "partial";
  if (partial) {
    // With nobody listening a piece is only merged: a page that comes later
    // gets the merged pieces written when it subscribes.
    std::lock_guard lock(mutex_);
    std::erase_if(receivers_, [](const std::weak_ptr<HubReceiver>& weak) { return weak.expired(); });
    if (receivers_.empty()) {
      merge_partial(std::move(event));
      return;
    }
  }
  // The text is kept as long as the log keeps it (hours, in a long session):
  // it holds its own bytes, not the room the writer grew it by.
  std::string written = watch_json_text(event);
  written.shrink_to_fit();
  auto text = std::make_shared<const std::string>(std::move(written));
  std::lock_guard lock(mutex_);
  if (partial) {
    merge_partial(std::move(event));
  } else {
    if (event.is_object() && hub_closes_partials(event)) partials_.clear();
    const std::uint8_t newest_only = hub_newest_only(event);
    if (newest_only & newest_in_log_) {
      // The earlier one is a step or so back: looked for from the end.
      for (auto it = log_.end(); it != log_.begin();) {
        --it;
        if (it->newest_only != newest_only) continue;
        log_bytes_ -= it->text->size();
        log_.erase(it);
        break;
      }
    }
    newest_in_log_ |= newest_only;
    log_.push_back(Logged{text, newest_only});
    log_bytes_ += text->size();
    while (log_bytes_ > limits_.log_bytes && !log_.empty()) {
      log_bytes_ -= log_.front().text->size();
      newest_in_log_ &= std::uint8_t(~log_.front().newest_only);
      log_.pop_front();
      trimmed_ = true;
    }
  }
  std::erase_if(receivers_, [&](const std::weak_ptr<HubReceiver>& weak) {
    auto receiver = weak.lock();
    if (!receiver) return true;
    receiver->push(text, limits_.behind);
    return false;
  });
}

void EventHub::set_watcher(std::function<void(const nlohmann::json&)> watcher) {
  auto held = watcher ? std::make_shared<const std::function<void(const nlohmann::json&)>>(std::move(watcher)) : nullptr;
  std::lock_guard lock(watcher_mutex_);
  watcher_ = std::move(held);
}

EventHub::Subscription EventHub::subscribe(asio::any_io_executor executor) {
  Subscription s;
  s.receiver = std::make_shared<HubReceiver>(std::move(executor));
  s.receiver->open_ = open_;
  {
    std::lock_guard counted(open_->mutex);
    ++open_->count;
  }
  std::lock_guard lock(mutex_);
  receivers_.push_back(s.receiver);
  s.opening.reserve(log_.size() + partials_.size() + 2);
  s.opening.push_back(std::make_shared<const std::string>(
      watch_json_text(nlohmann::json{{"kind", "hello"}, {"at", watch_now_ms()}})));
  if (trimmed_) s.opening.push_back(std::make_shared<const std::string>(R"({"kind":"trimmed"})"));
  for (const Logged& logged : log_) s.opening.push_back(logged.text);
  pending_event_texts(partials_, s.opening);
  if (ended_) s.receiver->end();
  return s;
}

std::size_t EventHub::listeners() const {
  std::lock_guard lock(mutex_);
  return receivers_.size();
}

bool EventHub::all_sent() const {
  std::lock_guard lock(mutex_);
  for (const std::weak_ptr<HubReceiver>& weak : receivers_)
    if (auto receiver = weak.lock(); receiver && !receiver->all_written()) return false;
  return true;
}

void EventHub::end_streams() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (const std::weak_ptr<HubReceiver>& weak : receivers_)
    if (auto receiver = weak.lock()) receiver->end();
}

std::size_t EventHub::streams_open() const {
  std::lock_guard lock(open_->mutex);
  return open_->count;
}

bool EventHub::streams_wait_ended(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(open_->mutex);
  return open_->ended.wait_until(lock, until, [this] { return open_->count == 0; });
}

void watch_publish(EventHub& hub, nlohmann::json event) { hub.publish(std::move(event)); }

EventHub::Subscription watch_subscribe(EventHub& hub, asio::any_io_executor executor) {
  return hub.subscribe(std::move(executor));
}

}  // namespace tovrin::tui::watch
