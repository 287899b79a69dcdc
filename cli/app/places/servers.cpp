// servers.json and the rules that turn a typed address into a server.
#include "cli/app/places/servers.hpp"

#include <algorithm>
#include <functional>
#include <array>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/origins.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::places {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::string_view kExample = "http://192.168.1.20:8000/v1";

// The parts of a web address, read the way browsers read http and https
// addresses: scheme and host lower-cased, the scheme's default port dropped.
struct Url {
  std::string scheme;
  std::string user, password;
  bool has_password = false;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::string percent_encode(std::string_view s, std::string_view also) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || also.find(char(c)) != std::string_view::npos) out += fmt::format("%{:02X}", c);
    else out += char(c);
  }
  return out;
}

std::optional<Url> parse_url(std::string_view typed) {
  const std::string input = app::url_input_cleaned(typed);
  std::string_view text = input;
  Url u;
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  u.scheme = ascii_lower(scheme);
  std::string_view rest = text.substr(colon + 1);
  const bool special = app::url_special_scheme(u.scheme);
  // A file address, or one of another scheme without an authority, reads; it is
  // no web address, which the scheme's own rule says.
  if (u.scheme == "file") return u;
  if (special) {
    // Every "/" and "\" after the scheme is passed over, however many there are.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return u;
    rest.remove_prefix(2);
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = percent_encode(rest.substr(q + 1), special ? "\"<>'" : "\"<>");
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find_first_of(special ? "/\\" : "/");
  std::string_view authority = rest.substr(0, slash);
  if (slash == std::string_view::npos) {
    u.path = "/";
  } else {
    std::string path(rest.substr(slash));
    if (special) std::replace(path.begin(), path.end(), '\\', '/');
    u.path = percent_encode(path, "\"<>^`{}");
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (auto c = info.find(':'); c != std::string_view::npos) {
      u.user = std::string(info.substr(0, c));
      u.password = std::string(info.substr(c + 1));
      u.has_password = true;
    } else {
      u.user = std::string(info);
    }
  }
  std::string_view host = authority, port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  // A web address's host can't be empty: "http://:8000" does not read.
  if (special && host.empty()) return std::nullopt;
  // Escapes ("%6C") are decoded and checked with the host by the URL standard's reading below.
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
  if (!host.starts_with("["))
    for (unsigned char c : host)
      if (c < 0x20 || c == 0x7f || kForbidden.find(char(c)) != std::string_view::npos) return std::nullopt;
  u.host = ascii_lower(host);
  if (has_port && !port.empty()) {
    // Leading zeros count for nothing: 000080 is port 80.
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + unsigned(c - '0');
      if (n > 65535) return std::nullopt;
    }
    const bool default_port = (u.scheme == "http" && n == 80) || (u.scheme == "https" && n == 443);
    if (!default_port) u.port = std::to_string(n);
  }
  return u;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

bool query_names_a_key(std::string_view query) {
  static constexpr std::array<std::string_view, 8> kWords = {"key", "token", "secret", "auth",
                                                             "pass", "sig",   "cred",   "session"};
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::string name = ascii_lower(form_decode(pair.substr(0, pair.find('='))));
    for (auto w : kWords)
      if (name.find(w) != std::string::npos) return true;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

// The path with its "." and ".." segments resolved, as the URL standard
// resolves them ("%2e" counting as "."): /a/./b/../v1 is /a/v1.
std::string path_without_dot_segments(std::string_view path) {
  auto lowered = [](std::string_view s) { return ascii_lower(s); };
  std::vector<std::string> kept;
  std::size_t start = 1;  // past the leading "/"
  bool last_was_dot = false;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string segment = lowered(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    const std::string_view raw = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    const bool single = segment == "." || segment == "%2e";
    const bool dots = segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e";
    last_was_dot = single || dots;
    if (dots) {
      if (!kept.empty()) kept.pop_back();
    } else if (!single) {
      kept.emplace_back(raw);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& segment : kept) out += "/" + segment;
  // A path ending in a dot segment ends in a "/".
  if (last_was_dot || out.empty()) out += "/";
  return out;
}

bool scrubber_sees_a_key(std::string_view text) {
  app::Scrubber s = app::scrubber_new(std::nullopt, std::nullopt);
  app::scrub_text(s, text);
  const auto found = app::scrub_summary(s);
  return found.contains("PRIVATE_KEY") || found.contains("SECRET");
}

Result<Server> read_server(const Json& v, size_t index) {
  const std::string path = fmt::format("servers[{}]", index);
  auto r = TOVRIN_TRY(json::ObjectReader::open(v, path));
  Server s;
  s.name = TOVRIN_TRY(r.required<std::string>("name"));
  s.address = TOVRIN_TRY(r.required<std::string>("address"));
  s.key_env = TOVRIN_TRY(r.optional<std::string>("key_env"));
  s.window = TOVRIN_TRY(r.optional<std::uint32_t>("window"));
  return s;
}

Result<ServersFile> parse_servers(std::string_view text) {
  Json doc = TOVRIN_TRY(json::parse_strict(text));
  auto r = TOVRIN_TRY(json::ObjectReader::open(doc));
  ServersFile f;
  if (const Json* list = r.find("servers")) {
    if (!list->is_array()) return std::unexpected(json::at_field(json::invalid_type(*list, "a sequence"), "servers"));
    for (size_t i = 0; i < list->size(); ++i) f.servers.push_back(TOVRIN_TRY(read_server((*list)[i], i)));
  }
  if (const Json* allowed = r.find("allowed")) f.allowed = TOVRIN_TRY(json::read<std::vector<std::string>>(*allowed, "allowed"));
  return f;
}

// The file as it is: none when there is none; an error when it is there but
// cannot be read as a servers file.
Result<std::optional<ServersFile>> servers_read(const std::filesystem::path& home) {
  auto text = files::read_state_file(servers_path(home));
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<ServersFile>();
  auto file = parse_servers(**text);
  if (!file) return std::unexpected(std::move(file).error());
  return std::optional<ServersFile>(std::move(*file));
}

// The words of a servers file that can't be read before a change: it is left
// as it is rather than replaced by one holding only the change.
Error servers_unreadable(const std::filesystem::path& home, const Error& why) {
  return Error(fmt::format("couldn't keep your servers: {} can't be read ({}), so it stays as it is; mend it or move "
                           "it away, then add the server again",
                           app::path_for_display(servers_path(home)), why.text()));
}

// A failed write in the system's words.
Error servers_not_kept(const Error& why) {
  const auto& causes = why.causes();
  return Error(fmt::format("couldn't keep your servers: {}", causes.empty() ? "" : causes.back().message));
}

// Changes the servers file under its lock: `change` gets the file as it is now
// and says whether to write it, so two tovrins adding servers at once keep both.
Status servers_change(const std::filesystem::path& home, const std::function<Result<bool>(ServersFile&)>& change) {
  if (auto made = files::ensure_private_dir(home / "code"); !made)
    return fail(fmt::format("couldn't keep your servers: {}", made.error().text()));
  bool read = false, changed = false;
  Status done = files::update_state_file(
      servers_path(home), [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
        ServersFile file;
        if (text) {
          auto parsed = parse_servers(*text);
          if (!parsed) return fail(servers_unreadable(home, parsed.error()));
          file = std::move(*parsed);
        }
        read = true;
        if (!TOVRIN_TRY(change(file))) return std::optional<std::string>();
        changed = true;
        return std::optional<std::string>(servers_text(file));
      });
  if (done) return done;
  const Error& e = done.error();
  // Once read, the change's own refusal stands as it is; a failed write says the servers weren't kept.
  if (read) return changed ? fail(servers_not_kept(e)) : done;
  const std::string reading = "reading " + servers_path(home).string();
  if (e.message() == reading && e.text().size() > reading.size() + 2)
    return fail(servers_unreadable(home, Error(e.text().substr(reading.size() + 2))));
  return done;
}

}  // namespace

std::filesystem::path servers_path(const std::filesystem::path& home) { return home / "code" / "servers.json"; }

ServersFile servers_load(const std::filesystem::path& home) {
  auto file = servers_read(home);
  if (!file || !*file) return {};
  return std::move(**file);
}

std::string servers_text(const ServersFile& file) {
  OrderedJson doc = OrderedJson::object();
  OrderedJson list = OrderedJson::array();
  for (const auto& s : file.servers) {
    OrderedJson o = OrderedJson::object();
    o["name"] = s.name;
    o["address"] = s.address;
    if (s.key_env) o["key_env"] = *s.key_env;
    if (s.window) o["window"] = *s.window;
    list.push_back(std::move(o));
  }
  doc["servers"] = std::move(list);
  if (!file.allowed.empty()) doc["allowed"] = file.allowed;
  return json::dump_pretty(doc);
}

Result<std::pair<std::string, std::string>> server_address_check(std::string_view typed) {
  const std::string_view text = trim_white_space(typed);
  if (text.empty()) return fail(fmt::format("give the server's address: {}", kExample));
  const std::string full = text.find("://") != std::string_view::npos ? std::string(text) : "http://" + std::string(text);
  auto url = parse_url(full);
  if (!url) return fail(fmt::format("{} isn't an address tovrin can read: {}", text, kExample));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(fmt::format("{} isn't a web address; a server's starts http:// or https://", text));
  const char* holds = nullptr;
  if (!url->user.empty() || url->has_password) holds = "a name and a key before its host (name:key@)";
  else if (url->query && query_names_a_key(*url->query)) holds = "a key in its query";
  else if (scrubber_sees_a_key(text)) holds = "what looks like a key";
  if (holds)
    return fail(fmt::format("that address holds {}, and tovrin never keeps a key in a file. Put the key in an "
                            "environment variable and name it instead: tovrin code --server http://HOST:PORT/v1 "
                            "--key-env NAME",
                            holds));
  if (url->fragment) return fail(fmt::format("{} has a # part a server's address doesn't have", text));
  if (url->host.empty()) return fail(fmt::format("{} names no host", text));
  // The host as the URL standard writes it (127.1 is 127.0.0.1, an IPv6 host in
  // its shortest form, escapes decoded), so one server has one name however it
  // was typed.
  const std::optional<app::UrlParts> standard = app::url_parts(full);
  if (!standard) return fail(fmt::format("{} isn't an address tovrin can read: {}", text, kExample));
  url->host = standard->host;
  url->port = standard->port ? std::optional<std::string>(std::to_string(*standard->port)) : std::nullopt;
  std::string name = url->host + (url->port ? ":" + *url->port : "");
  std::string path = path_without_dot_segments(url->path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/v1";
  std::string address = url->scheme + "://" + name + path + (url->query ? "?" + *url->query : "");
  return std::pair{std::move(name), std::move(address)};
}

namespace {

// The address checked and added to `file`: the record stored (in place of the
// saved one of its name, or at the end) and whether a saved record changed.
Result<ServerAddition> server_added(ServersFile& file, std::string_view typed, std::optional<std::uint32_t> window,
                                    std::optional<std::string> key_env) {
  auto [name, address] = TOVRIN_TRY(server_address_check(typed));
  if (key_env) key_env = TOVRIN_TRY(app::check_key_env_option(*key_env));
  auto it = std::find_if(file.servers.begin(), file.servers.end(), [&](const Server& s) { return s.name == name; });
  ServerAddition added;
  if (it != file.servers.end()) {
    const Server saved = *it;
    it->address = address;
    if (key_env) it->key_env = key_env;
    if (window) it->window = window;
    added.stored = *it;
    added.changes_saved = !(saved == *it);
  } else {
    added.stored = Server{name, address, key_env, window};
    file.servers.push_back(added.stored);
  }
  return added;
}

}  // namespace

Result<ServerAddition> servers_add_preview(const std::filesystem::path& home, std::string_view typed,
                                           std::optional<std::uint32_t> window, std::optional<std::string> key_env) {
  auto file = servers_read(home);
  if (!file) return fail(servers_unreadable(home, file.error()));
  ServersFile changed = file->value_or(ServersFile{});
  return server_added(changed, typed, window, std::move(key_env));
}

Result<Server> servers_add(const std::filesystem::path& home, std::string_view typed,
                           std::optional<std::uint32_t> window, std::optional<std::string> key_env) {
  // The address, then the key's variable name, are checked before the file is touched.
  if (auto checked = server_address_check(typed); !checked) return std::unexpected(std::move(checked).error());
  if (key_env) {
    auto checked = app::check_key_env_option(*key_env);
    if (!checked) return std::unexpected(std::move(checked).error());
  }
  ServerAddition added;
  TOVRIN_TRY_STATUS(servers_change(home, [&](ServersFile& file) -> Result<bool> {
    added = TOVRIN_TRY(server_added(file, typed, window, key_env));
    return true;
  }));
  return std::move(added.stored);
}

Status servers_allow_name(const std::filesystem::path& home, std::string_view name) {
  return servers_change(home, [&](ServersFile& file) -> Result<bool> {
    if (std::find(file.allowed.begin(), file.allowed.end(), name) == file.allowed.end())
      file.allowed.emplace_back(name);
    return true;
  });
}

Result<ModelAddArgs> model_add_args(std::string_view text) {
  const auto words = split_white_space(text);
  if (words.empty()) return fail(fmt::format("/model add ADDRESS adds your server: /model add {}", kExample));
  ModelAddArgs args;
  args.address = std::string(words[0]);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const bool option = w == "--window" || w == "--key-env";
    if (!option || i + 1 == words.size())
      return fail(fmt::format("/model add takes an address, then --window N or --key-env NAME, not {}", w));
    const std::string_view value = words[++i];
    if (w == "--key-env") {
      args.key_env = std::string(value);
      continue;
    }
    std::string_view digits = value.starts_with("+") ? value.substr(1) : value;
    bool ok = !digits.empty() &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Leading zeros add nothing: 00032768 is 32768, however many there are.
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (ok && (digits.size() > 10 || std::stoull(std::string(digits)) > 4294967295ull)) ok = false;
    if (!ok) return fail(fmt::format("--window takes a whole number, such as 32768, not {}", value));
    args.window = std::uint32_t(std::stoull(std::string(digits)));
  }
  return args;
}

std::string server_root_address(std::string_view address) {
  size_t q = address.find('?');
  std::string_view before = address.substr(0, q);
  std::string query = q == std::string_view::npos ? std::string() : std::string(address.substr(q));
  while (before.ends_with("/")) before.remove_suffix(1);
  if (before.ends_with("/v1")) before.remove_suffix(3);
  return std::string(before) + query;
}

}  // namespace tovrin::places
