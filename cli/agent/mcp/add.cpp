// Checking `tovrin mcp add`'s arguments, and telling secrets typed inline.
#include "cli/agent/mcp/add.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/mcp/entries.hpp"

namespace tovrin::agent::mcp {
namespace {

using json::Json;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct Prefix {
  std::string_view text;
  std::size_t more;
};
// Vendors' token prefixes and how many characters must follow each.
constexpr Prefix kPrefixes[] = {
    {"ghp_", 20},    {"gho_", 20},    {"ghu_", 20},     {"ghs_", 20},   {"ghr_", 20},    {"github_pat_", 20},
    {"glpat-", 16},  {"sk-", 16},     {"sk_live_", 10}, {"sk_test_", 10}, {"rk_live_", 10}, {"xoxb-", 10},
    {"xoxp-", 10},   {"xoxa-", 10},   {"xoxr-", 10},    {"xoxs-", 10},  {"AKIA", 16},    {"ASIA", 16},
    {"AIza", 30},    {"ya29.", 20},   {"npm_", 30},     {"pypi-", 30},  {"hf_", 20},     {"glsa_", 20},
    {"shpat_", 20},  {"dop_v1_", 20}, {"lin_api_", 20}, {"secret_", 20},
};
static_assert(std::size(kPrefixes) == 28);

bool auth_scheme_word(std::string_view w) {
  const std::string l = ascii_lower(w);
  return l == "bearer" || l == "basic" || l == "token";
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) && std::isxdigit((unsigned char)s[i + 2])) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  char prev = 0;
  for (char c : name) {
    if (!(ascii_letter(c) || ascii_digit(c))) {
      if (!cur.empty()) words.push_back(ascii_lower(cur)), cur.clear();
      prev = 0;
      continue;
    }
    if (c >= 'A' && c <= 'Z' && ((prev >= 'a' && prev <= 'z') || ascii_digit(prev)) && !cur.empty())
      words.push_back(ascii_lower(cur)), cur.clear();
    cur.push_back(c);
    prev = c;
  }
  if (!cur.empty()) words.push_back(ascii_lower(cur));
  return words;
}

}  // namespace

std::optional<AddressParts> address_parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_letter(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!(ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  for (char c : text)
    if ((unsigned char)c <= 0x20 || c == 0x7f) return std::nullopt;
  AddressParts a;
  a.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (std::size_t c = user.find(':'); c != std::string_view::npos) a.password = std::string(user.substr(c + 1));
      authority.remove_prefix(at + 1);
    }
    a.host = std::string(authority);
  } else if (rest.empty()) {
    return std::nullopt;
  }
  // A "?" in the fragment starts no query.
  const std::string_view before_fragment = rest.substr(0, rest.find('#'));
  if (std::size_t q = before_fragment.find('?'); q != std::string_view::npos)
    a.query = std::string(before_fragment.substr(q + 1));
  return a;
}

bool looks_like_secret(std::string_view value) {
  const std::string_view v = trim_white_space(value);
  if (v.empty() || v.find("${") != std::string_view::npos) return false;
  for (const Prefix& p : kPrefixes)
    if (v.starts_with(p.text) && v.size() - p.text.size() >= p.more) return true;
  if (std::size_t blank = v.find(' '); blank != std::string_view::npos)
    if (auth_scheme_word(v.substr(0, blank)) && trim_white_space(v.substr(blank + 1)).size() >= 8) return true;
  if (v.starts_with("eyJ") && std::count(v.begin(), v.end(), '.') == 2) return true;
  if (auto a = address_parse(v); a && a->password && !a->password->empty()) return true;
  if (v.size() >= 32 && split_white_space(v).size() == 1 && v.find('/') == std::string_view::npos) {
    bool digit = false, letter = false, allowed = true;
    for (char c : v) {
      digit |= ascii_digit(c);
      letter |= ascii_letter(c);
      allowed &= ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '=' || c == '_';
    }
    if (allowed && digit && letter) return true;
  }
  return false;
}

bool is_secret_setting(std::string_view name, std::string_view value) {
  if (looks_like_secret(value)) return true;
  static constexpr std::string_view kWords[] = {
      "key",    "keys",    "pwd",    "pat",        "auth",   "token",     "tokens",     "apikey",      "secret",
      "secrets", "passwd", "password", "passphrase", "cookie", "bearer", "signature", "credential", "credentials",
      "privatekey", "authorization"};
  bool named = false;
  for (const std::string& w : name_words(name)) named |= one_of(w, kWords);
  if (!named) return false;
  const std::string_view v = trim_white_space(value);
  if (v.size() < 8 || v.find("${") != std::string_view::npos) return false;
  if (std::all_of(v.begin(), v.end(), [](char c) { return ascii_digit(c) || c == '.'; })) return false;
  const std::optional<AddressParts> a = address_parse(v);
  if (!a) return true;
  // An empty password ("user:@host") is none, as the address standard reads it.
  if ((a->password && !a->password->empty()) || a->query) return true;
  return a->scheme != "http" && a->scheme != "https";
}

bool query_has_secret(std::string_view address) {
  const std::optional<AddressParts> a = address_parse(address);
  if (!a || !a->query) return false;
  std::string_view q = *a->query;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string n = percent_decode(pair.substr(0, eq));
    const std::string v = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (is_secret_setting(n, v)) return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

std::string secret_env_name(std::string_view server) {
  std::string out;
  std::size_t pos = 0;
  while (pos < server.size()) {
    const unsigned char c = (unsigned char)server[pos];
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : (ascii_letter(char(c)) || ascii_digit(char(c))) ? char(c) : '_');
      ++pos;
    } else {
      (void)decode_utf8_at(server, pos);
      out.push_back('_');
    }
  }
  return out + "_KEY";
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(ascii_letter(c) || ascii_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  return true;
}

std::variant<McpAddBuilt, std::string> mcp_add_args_parse(const McpAddArgs& in) {
  if (!server_name_ok(in.name))
    return fmt::format("\u201c{}\u201d can't name a server: letters, digits, -, _ and . only", in.name);
  McpAddBuilt out;
  Json& s = out.server = Json::object();
  const std::string key = secret_env_name(in.name);
  const bool program = !in.url.has_value();
  if (program) {
    const std::string command = in.command.value_or("");
    if (trim_white_space(command).empty())
      return fmt::format("{0} needs a command to run: tovrin mcp add {0} -- COMMAND ARGS", in.name);
    s["command"] = command;
    s["args"] = in.args;
    for (std::size_t i = 0; i < in.args.size(); ++i)
      if (looks_like_secret(in.args[i]))
        out.notes.push_back({fmt::format("its argument {}", i + 1),
                             fmt::format("pass it by name: write ${{{}}} in its place, with the value in your environment", key)});
  } else {
    const std::optional<AddressParts> a = address_parse(*in.url);
    if (!a || (a->scheme != "http" && a->scheme != "https") || a->host.empty())
      return fmt::format("{} isn't an address: http://\u2026 or https://\u2026", *in.url);
    s["type"] = "http";
    s["url"] = *in.url;
    if ((a->password && !a->password->empty()) || query_has_secret(*in.url))
      out.notes.push_back({"its address",
                           fmt::format("pass it by name: write ${{{}}} in the address, with the value in your environment", key)});
  }
  Json env = Json::object();
  for (const std::string& e : in.env) {
    const std::size_t eq = e.find('=');
    const std::string name(trim_white_space(std::string_view(e).substr(0, eq)));
    if (!variable_name_ok(name))
      return fmt::format("--env {}: a variable's name is letters, digits and _, as GITHUB_TOKEN", e);
    if (ascii_upper(name).starts_with("TOVRIN"))
      return fmt::format("--env {}: tovrin's own variables are never handed to a server", name);
    if (eq != std::string::npos) {
      const std::string value = e.substr(eq + 1);
      if (is_secret_setting(name, value))
        out.notes.push_back({name, fmt::format("pass it by name: --env {0}, with {0} set in your environment; tovrin code "
                                               "reads it there when the server starts",
                                               name)});
      env[name] = value;
    } else {
      env[name] = "${" + name + "}";
    }
  }
  if (!env.empty()) s["env"] = env;
  Json headers = Json::object();
  for (const std::string& h : in.header) {
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos) return fmt::format("--header {}: a header is \u201cName: value\u201d", h);
    const std::string name(trim_white_space(std::string_view(h).substr(0, colon)));
    const std::string value(trim_white_space(std::string_view(h).substr(colon + 1)));
    if (!header_name_ok(name)) return fmt::format("--header {}: {} isn't a header's name", h, name);
    if (program) return fmt::format("--header is for a server over HTTP; {} runs as a program: give it --env", in.name);
    if (is_secret_setting(name, value)) {
      std::string replacement = "${" + key + "}";
      if (std::size_t blank = value.find(' '); blank != std::string::npos && auth_scheme_word(value.substr(0, blank)))
        replacement = value.substr(0, blank) + " " + replacement;
      out.notes.push_back({fmt::format("the {} header", name),
                           fmt::format("pass it by name: --header \"{}: {}\", with {} set in your environment", name,
                                       replacement, key)});
    }
    headers[name] = value;
  }
  if (!headers.empty()) s["headers"] = headers;
  if (in.client_id || in.callback_port) {
    if (program)
      return fmt::format(
          "--client-id and --callback-port are for signing in to a server over HTTP; {} runs as a program", in.name);
    Json oauth = Json::object();
    if (in.client_id) oauth["clientId"] = *in.client_id;
    if (in.callback_port) oauth["callbackPort"] = *in.callback_port;
    s["oauth"] = oauth;
  }
  return out;
}

}  // namespace tovrin::agent::mcp
