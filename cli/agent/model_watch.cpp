// The model handle's watch.
#include "cli/agent/model_watch.hpp"

#include <utility>

namespace tovrin::agent {
namespace {

Task<void> wait_past(Watch<bool> watch, std::uint64_t seen) {
  // Cancellation ends the wait as well; a race that drops it does not look at why.
  (void)co_await watch.changed(seen);
}

Task<void> wait_from_first_poll(Watch<bool> watch) {
  const std::uint64_t seen = watch.version();
  // A handle gone before the first poll sends nothing more: the wait ends at once.
  // Read after the version, so a handle going in between is seen one way or the other.
  if (watch.get()) co_return;
  (void)co_await watch.changed(seen);
}

}  // namespace

Task<void> ModelWatch::changed_since(std::uint64_t seen) const { return wait_past(watch_, seen); }

Task<void> ModelWatch::changed() const { return wait_from_first_poll(watch_); }

ModelHandle::ModelHandle(std::shared_ptr<ModelClient> client) : client_(std::move(client)) {}

ModelHandle::~ModelHandle() { watch_.set(true); }

std::shared_ptr<ModelClient> ModelHandle::client() const {
  std::lock_guard guard(lock_);
  return client_;
}

void ModelHandle::stop_step() {
  watch_.update([](bool&) {});
}

Task<void> model_changed_wait(const ModelHandle& handle) { return handle.watch().changed(); }

}  // namespace tovrin::agent
