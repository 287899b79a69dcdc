// The systemd user unit of hosting: its name, path, text and systemctl calls.
#include "cli/app/service/service.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/files.hpp"
#include "base/hex_prefix.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/install/outside_program.hpp"
#include "cli/app/settings/install_layout.hpp"

namespace tovrin::service {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kServiceLabel = "com.tovrin.grow";
constexpr std::string_view kServiceSafe = "/._-=:,+@";

std::string unit_path_text(const fs::path& path) { return to_valid_utf8(path.string()); }

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string unit_doubled(std::string_view text, char c) {
  std::string out;
  for (char ch : text) {
    out += ch;
    if (ch == c) out += c;
  }
  return out;
}

// The value as ExecStart carries it: quoted, then "$" unit_doubled, which systemd
// would otherwise read as a variable.
std::string exec_quote(std::string_view value) { return unit_doubled(systemd_quote(value), '$'); }

mode_t unit_mode_or(const fs::path& path, mode_t otherwise) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return otherwise;
}

// The value of a quoted ExecStart word: backslash escapes, then "%%" and "$$"
// read as one character each; nothing when the quote isn't closed.
std::optional<std::string> unquoted_exec_word(std::string_view rest) {
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      if (++i == rest.size()) return std::nullopt;
      value += rest[i];
    } else if (rest[i] == '"') {
      std::string out;
      for (std::size_t j = 0; j < value.size(); ++j) {
        out += value[j];
        if ((value[j] == '%' || value[j] == '$') && j + 1 < value.size() && value[j + 1] == value[j]) ++j;
      }
      return out;
    } else {
      value += rest[i];
    }
  }
  return std::nullopt;
}

std::string plist_unescape(std::string text) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"&quot;", "\""}, {"&gt;", ">"}, {"&lt;", "<"}, {"&amp;", "&"}};
  for (const auto& [from, to] : pairs) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size())
      out += text.substr(start, at - start) + std::string(to);
    text = out + text.substr(start);
  }
  return text;
}

}  // namespace

std::string service_unit_name(const fs::path& home) {
  if (!std::getenv("TOVRIN_HOME")) return std::string(kServiceLabel);
  if (sodium_init() < 0) return std::string(kServiceLabel);
  const std::string text = unit_path_text(home);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return fmt::format("{}.{}", kServiceLabel, hex_lower_first_bytes(digest, 4));
}

Result<fs::path> service_unit_path(const fs::path& home) {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* user_home = std::getenv("HOME")) {
    config = fs::path(user_home) / ".config";
  } else {
    return fail("HOME isn't set");
  }
  return config / "systemd" / "user" / (service_unit_name(home) + ".service");
}

std::string environment_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string lines;
  for (const auto& [name, value] : pairs) lines += "Environment=" + systemd_quote(name + "=" + value) + "\n";
  return lines;
}

std::string systemd_quote(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value)
    bare = bare && c < 0x80 && (std::isalnum(c) || kServiceSafe.find(char(c)) != std::string_view::npos);
  if (bare) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + "\"";
}

Result<ServiceSpec> service_spec(const fs::path& home, const app::Launch& launch) {
  auto program = app::stable_program_path();
  if (!program) return std::unexpected(std::move(program).error().context("finding this tovrin"));
  ServiceSpec spec{.label = service_unit_name(home),
                   .program = std::move(*program),
                   .args = {"host", "--log"},
                   .working_folder = launch.cwd,
                   .environment = {},
                   .log = home / "host.log"};
  // A launch recorded by an older build may still hold the words of one run.
  for (std::string& word : app::hosting::launch_words(launch.args)) spec.args.push_back(std::move(word));
  for (const char* name : {"TOVRIN_HOME", "TOVRIN_QUELLAN", "TOVRIN_RECEIPTS_PLUGIN"}) {
    const char* value = std::getenv(name);
    if (value && to_valid_utf8(value) == value) spec.environment.emplace_back(name, value);
  }
  return spec;
}

Result<std::string> service_unit_text(const ServiceSpec& spec) {
  std::vector<std::string> values = {unit_path_text(spec.program), unit_path_text(spec.working_folder),
                                     unit_path_text(spec.log)};
  values.insert(values.end(), spec.args.begin(), spec.args.end());
  for (const auto& [name, value] : spec.environment) values.push_back(name + "=" + value);
  for (const std::string& value : values)
    if (has_control_character(value))
      return fail(fmt::format("hosting can't be a service with {}: a service's unit can't hold its control character",
                              tools::quoted_form(to_valid_utf8(value))));
  std::string exec = exec_quote(unit_path_text(spec.program));
  for (const std::string& arg : spec.args) exec += " " + exec_quote(arg);
  const std::string log = unit_doubled(unit_path_text(spec.log), '%');
  std::string text = "[Unit]\n"
                     "Description=tovrin: this computer hosts for the public network and your private groups\n"
                     "After=network-online.target\n"
                     "\n"
                     "[Service]\n";
  text += "ExecStart=" + exec + "\n";
  text += "WorkingDirectory=" + systemd_quote(unit_path_text(spec.working_folder)) + "\n";
  text += environment_lines(spec.environment);
  text += "Restart=on-failure\nRestartSec=30\n";
  text += "StandardOutput=append:" + log + "\n";
  text += "StandardError=append:" + log + "\n";
  text += "\n[Install]\nWantedBy=default.target\n";
  return text;
}

Task<Status> run_systemctl(std::vector<std::string> args) {
  std::string words;
  for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
  install::OutsideRun run{.program = "systemctl", .args = std::move(args), .limit = install::kSystemctlLimit};
  auto ended = co_await install::run_outside(std::move(run));
  if (!ended) co_return std::unexpected(std::move(ended).error().context("running systemctl"));
  if (!ended->status.success())
    co_return fail(fmt::format("systemctl {}: {}", words, trim_white_space(to_valid_utf8(ended->err))));
  co_return Status{};
}

Task<Result<fs::path>> service_install(fs::path home, app::Launch launch) {
  // The program's stable path is looked for on the disk.
  auto make_spec = [&home, &launch] { return service_spec(home, launch); };
  auto spec = co_await run_blocking(make_spec);
  if (!spec) co_return std::unexpected(std::move(spec).error());
  auto path = service_unit_path(home);
  if (!path) co_return std::unexpected(std::move(path).error());
  auto text = service_unit_text(*spec);
  if (!text) co_return std::unexpected(std::move(text).error());
  const fs::path unit = *path;
  Status written = co_await run_blocking([&]() -> Status {
    std::error_code ec;
    fs::create_directories(unit.parent_path(), ec);
    // The system's own words, as they are.
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    return files::write_file_atomic(unit, *text, unit_mode_or(unit, files::kPublicFileMode));
  });
  if (!written) co_return std::unexpected(std::move(written).error());
  std::vector<std::string> reload = {"--user", "daemon-reload"};
  Status reloaded = co_await run_systemctl(std::move(reload));
  if (!reloaded) co_return std::unexpected(std::move(reloaded).error());
  std::vector<std::string> enable = {"--user", "enable", "--now", spec->label + ".service"};
  Status enabled = co_await run_systemctl(std::move(enable));
  if (!enabled) co_return std::unexpected(std::move(enabled).error());
  co_return unit;
}

Task<Result<bool>> service_uninstall(fs::path home) {
  auto path = service_unit_path(home);
  if (!path) co_return std::unexpected(std::move(path).error());
  const fs::path unit = *path;
  const bool there = co_await run_blocking([&] {
    struct stat st {};
    return ::lstat(unit.c_str(), &st) == 0;
  });
  if (!there) co_return false;
  std::vector<std::string> disable = {"--user", "disable", "--now", service_unit_name(home) + ".service"};
  (void)co_await run_systemctl(std::move(disable));
  Status removed = co_await run_blocking([&]() -> Status {
    std::error_code ec;
    // A unit gone since it was seen (another uninstall meanwhile) was not
    // removed here: that is the removal's failure, in the system's words.
    if (!fs::remove(unit, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("removing {}", unit.string())));
    return {};
  });
  if (!removed) co_return std::unexpected(std::move(removed).error());
  std::vector<std::string> reload = {"--user", "daemon-reload"};
  (void)co_await run_systemctl(std::move(reload));
  co_return true;
}

bool host_service_installed(const fs::path& home) {
  auto path = service_unit_path(home);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

std::optional<std::string> service_installed_program(const fs::path& home) {
  auto path = service_unit_path(home);
  if (!path) return std::nullopt;
  auto read = files::read_file(*path, 1 << 20);
  if (!read || !is_valid_utf8(*read)) return std::nullopt;  // not a unit's text
  const std::string& text = *read;
  if (const std::size_t key = text.find("<key>ProgramArguments</key>"); key != std::string::npos) {
    const std::size_t open = text.find("<string>", key);
    if (open == std::string::npos) return std::nullopt;
    const std::size_t close = text.find("</string>", open);
    if (close == std::string::npos) return std::nullopt;
    return plist_unescape(text.substr(open + 8, close - open - 8));
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool line_feed = end != std::string::npos;
    if (!line_feed) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    // Only a carriage return before a line feed ends a line with it.
    if (line_feed && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ExecStart=")) {
      const std::string_view rest = line.substr(10);
      if (rest.empty() || rest.front() != '"') return std::string(rest.substr(0, rest.find(' ')));
      return unquoted_exec_word(rest);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace tovrin::service
