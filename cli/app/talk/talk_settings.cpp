// Question settings from the options, the header line, the place choice from
// the settings, and the history folder with its sealing key.
#include "cli/app/talk/talk_settings.hpp"

#include <atomic>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/model_name.hpp"
#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/history/history_store.hpp"
#include "cli/app/places/providers.hpp"
#include "cli/app/secrets/sealing_key.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/node_key.hpp"

#include <sodium.h>

namespace tovrin::app {
namespace {

// A key kept by an earlier build inside the history folder goes beside it,
// once, by rename: what it sealed stays readable. A key already beside the
// folder is never replaced.
void history_key_move_once(const std::filesystem::path& home) {
  const auto old_path = home / "history" / "history.key";
  const auto new_path = home / "history.key";
  struct stat st {};
  if (::lstat(new_path.c_str(), &st) == 0 || errno != ENOENT) return;
  if (::lstat(old_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) return;
  // A file system without the no-replace rename: a link that fails on an existing
  // name, then the old name taken away.
  if (errno == EINVAL && ::link(old_path.c_str(), new_path.c_str()) == 0) ::unlink(old_path.c_str());
}

}  // namespace

Result<SealingKey> history_key_make(const std::filesystem::path& home) {
  history_key_move_once(home);
  const auto path = home / "history.key";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return read_sealing_key_file(path);
  if (sodium_init() < 0) return fail("the cryptography library could not start");
  // The home folder that can't be made is the system's error alone; the context
  // below is the key file's own.
  if (Status made = files::ensure_private_dir(home); !made) return std::unexpected(std::move(made).error());
  SealingKey fresh;
  randombytes_buf(fresh.data(), fresh.size());
  // Made once: a process that loses the race to make it takes the winner's key.
  auto kept = files::create_once(path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
                                 files::kPrivateFileMode, 64);
  sodium_memzero(fresh.data(), fresh.size());
  if (!kept && kept.error().os_errno() == EFBIG) return fail(net::key_file_wrong_size_error("history.key"));
  if (!kept) return fail(std::move(kept).error().context("making the history key"));
  std::string& bytes = kept->bytes;
  if (bytes.size() != fresh.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    return fail(net::key_file_wrong_size_error("history.key"));
  }
  return sealing_key_take(bytes);
}


std::string place_label_of(const Place& place) {
  switch (place.kind) {
    case Place::Kind::PublicNetwork: return "Dozovo";
    case Place::Kind::PrivateGroup: return "grove " + place.name;
    case Place::Kind::ThisComputer: return "this computer";
    case Place::Kind::YourServer: return places::your_server_label(place.name);
    case Place::Kind::ProviderApi: return places::provider_label(place.name);
  }
  return "";
}

Result<RelayMode> net_relays_option_parse(std::string_view text) {
  const net::RelayMode mode = TOVRIN_TRY(net::net_relays_option_parse(text));
  switch (mode) {
    case net::RelayMode::tovrin: return RelayMode::Tovrin;
    case net::RelayMode::n0: return RelayMode::N0;
    case net::RelayMode::off: return RelayMode::Off;
  }
  return RelayMode::Tovrin;
}

Result<TalkSettings> talk_settings_from_options(const TalkArgs& args) {
  TalkSettings s;
  s.relays = TOVRIN_TRY(net_relays_option_parse(args.choice.relays));
  if (args.choice.grove) s.place = Place{Place::Kind::PrivateGroup, *args.choice.grove};
  s.model = args.model;
  s.budget_micros = credits_to_micros(args.budget);
  s.scrub = !args.no_scrub;
  s.think = args.think.value_or(ThinkLevel::Low);
  return s;
}

std::string place_label(const Place& place) {
  switch (place.kind) {
    case Place::Kind::PublicNetwork: return "public network";
    case Place::Kind::PrivateGroup: return "private group " + place.name;
    // This computer, a server and a provider read as the place lists show the
    // label they are kept under: "this computer", "your server · {}", the
    // provider's name.
    case Place::Kind::ThisComputer:
    case Place::Kind::YourServer:
    case Place::Kind::ProviderApi: return tui::place_label_words(place_label_of(place));
  }
  return place.name;
}

std::string talk_header_line(const TalkSettings& s, std::string_view model, const std::optional<std::string>& family) {
  // The model's name comes from the server or the group's computers: no control of it reaches the terminal.
  const std::string words = outside_line(model_label(model, family));
  const std::string_view think = think_level_name(s.think);
  switch (s.place.kind) {
    case Place::Kind::PublicNetwork:
      return fmt::format("  may cost up to {} credits \u00b7 public network \u00b7 {} \u00b7 thinking: {}",
                         format_micro_amount(s.budget_micros), words, think);
    case Place::Kind::PrivateGroup:
      return fmt::format("  free \u00b7 private group {} \u00b7 {} \u00b7 thinking: {}", s.place.name, words, think);
    default:
      return fmt::format("  {} \u00b7 {} \u00b7 thinking: {}", place_label(s.place), words, think);
  }
}

GroveChoice choice_from_settings(GroveChoice choice, const std::filesystem::path& home) {
  if (choice.grove || choice.forest) return choice;
  choice.grove = load_settings(home).grove;
  return choice;
}

namespace {

// A process that couldn't make its key writes plain lines for its whole life:
// a key found later would seal only the rest of what it writes.
std::atomic<bool> g_seal_failed{false};

void seal_history(const std::filesystem::path& home, bool say_failure) {
  if (sealing_key_ready() || g_seal_failed.load()) return;
  auto key = history_key_make(home);
  if (!key) {
    // Said once: a command that asks again (a --continue, then the question) goes on unsealed quietly.
    if (g_seal_failed.exchange(true) || !say_failure) return;
    std::string line = "  (-_-)  your history isn't sealed this time: " + outside_line(key.error().text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  sealing_key_init(*key);
  wipe_key32(*key);
}

}  // namespace

void history_seal_key(const std::filesystem::path& home) { seal_history(home, true); }

void history_seal_key_quietly(const std::filesystem::path& home) { seal_history(home, false); }

std::optional<std::filesystem::path> open_history_unless_off(const std::filesystem::path& home) {
  if (load_settings(home).no_history) return std::nullopt;
  history_seal_key(home);
  return history_dir(home);
}

std::string key_value_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    std::string word = unicode_lower(key);
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    out += word + ": " + value + "\n";
  }
  return out;
}

}  // namespace tovrin::app
