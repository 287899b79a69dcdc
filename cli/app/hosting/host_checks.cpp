// The files friends may be served, and the starts of hosting's background work.
#include "cli/app/hosting/host_checks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint64_t> checks_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// "a", "a or b", "a, b or c" (with `last_word` "or"); "a and b" and the like.
std::string checks_joined(const std::vector<std::string>& names, std::string_view last_word) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? fmt::format(" {} ", last_word) : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

bool friends_file_listed(const proto::ModelList& list, const fs::path& model, const std::optional<fs::path>& vision) {
  const auto model_size = checks_size(model);
  std::optional<std::uint64_t> vision_size;
  if (vision) vision_size = checks_size(*vision);
  if (!model_size || (vision && !vision_size)) return true;
  for (const auto& entry : list.files) {
    if (entry.bytes != *model_size) continue;
    if (!vision || (entry.vision && entry.vision->bytes == *vision_size)) return true;
  }
  return false;
}

std::uint64_t model_files_size(const EngineLaunch& launch) {
  std::vector<fs::path> files{launch.model};
  for (const fs::path& file : launch.model_files)
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  std::uint64_t total = 0;
  for (const fs::path& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    if (const auto size = checks_size(file)) total += *size;
  }
  return total;
}

bool friends_admitted(const std::set<std::array<std::uint8_t, 32>>& admitted,
                      const std::set<std::array<std::uint8_t, 32>>& own,
                      const std::optional<std::array<std::uint8_t, 32>>& server) {
  return std::any_of(admitted.begin(), admitted.end(),
                     [&](const auto& id) { return !own.contains(id) && !(server && id == *server); });
}

std::string friends_file_warning(const proto::ModelList& list, const std::vector<std::string>& groups) {
  std::string whose = groups.empty()       ? std::string("your private groups")
                      : groups.size() == 1 ? "private group " + groups.front()
                                           : "private groups " + checks_joined(groups, "and");
  std::vector<std::string> names;
  for (const auto& entry : list.files) names.push_back(entry.file);
  return fmt::format(
      "friends in {} won't be served this model file: it isn't on tovrin's list.\n"
      "       A friend's computer is served only {}\n"
      "       (tovrin host --gguf FILE); your own computers are served any file.",
      whose, checks_joined(names, "or"));
}

std::jthread host_thread_start(std::function<void(std::stop_token)> job) {
  try {
    return std::jthread(std::move(job));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void HostTaskHandle::abort() const {
  if (state_) state_->stop.request();
}

Task<void> HostTaskHandle::ended() const {
  if (!state_) co_return;
  (void)co_await state_->ended.wait_until([](const bool& done) { return done; });
}

bool HostTaskHandle::finished() const { return !state_ || state_->ended.get(); }

HostTaskHandle host_task_start(Executor ex, Task<void> task) {
  HostTaskHandle handle;
  handle.state_ = std::make_shared<HostTaskHandle::State>();
  auto run = [](Task<void> inner, std::shared_ptr<HostTaskHandle::State> state) -> Task<void> {
    auto as_status = [](Task<void> t) -> Task<Status> {
      co_await std::move(t);
      co_return Status{};
    };
    (void)co_await until_stopped(as_status(std::move(inner)), state->stop);
    state->ended.set(true);
  };
  boost::asio::co_spawn(ex, run(std::move(task), handle.state_), boost::asio::detached);
  return handle;
}

}  // namespace tovrin::app::hosting
