// An outside MCP server entry made into this program's entry, with every value
// that reads as a secret replaced by a ${NAME} reference and a note for the
// person; and the tests that decide what is secret.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/sandbox/secret_words.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent::imports {
namespace {

using json::Json;

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string_view strip_dashes(std::string_view flag) {
  while (flag.starts_with('-')) flag.remove_prefix(1);
  return flag;
}

void add_note(SecretNotes& notes, std::string_view what, std::string_view name) {
  notes.notes.push_back(fmt::format(
      "{}: {} had a value, which wasn't copied; tovrin reads ${{{}}} from your environment, so set {} there before "
      "tovrin code starts",
      notes.server, what, name, name));
}
std::string reference(std::string_view name) { return fmt::format("${{{}}}", name); }

// The argument list walked with the pending-flag rule.
Json convert_args(const Json& args, SecretNotes& notes) {
  Json out = Json::array();
  std::optional<std::string> pending;
  for (const Json& element : args) {
    std::string a = element.is_string() ? element.get<std::string>() : json::dump_compact(element);
    if (pending) {
      std::string flag = *pending;
      pending.reset();
      if (!env_reference_name(a)) {
        std::string name = env_name_from_parts({notes.server, strip_dashes(flag)});
        add_note(notes, "the argument after " + flag, name);
        out.push_back(reference(name));
        continue;
      }
    }
    const auto eq = a.find('=');
    if (eq != std::string::npos && eq > 0 && a.starts_with('-')) {
      std::string_view k(a.data(), eq), v(a.data() + eq + 1, a.size() - eq - 1);
      if ((name_looks_secret(k) || value_looks_like_token(v)) && !env_reference_name(v)) {
        std::string name = env_name_from_parts({notes.server, strip_dashes(k)});
        add_note(notes, fmt::format("its {} argument", k), name);
        out.push_back(fmt::format("{}={}", k, reference(name)));
        continue;
      }
    }
    if (!a.empty() && a.starts_with('-') && eq == std::string::npos && name_looks_secret(a)) {
      pending = a;
      out.push_back(a);
      continue;
    }
    if ((value_looks_like_token(a) || address_has_credentials(a)) && !env_reference_name(a)) {
      std::string name = env_name_from_parts({notes.server, "TOKEN"});
      add_note(notes, "an argument", name);
      out.push_back(reference(name));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

ConfigOrReason mcp_entry_convert(const Json& entry, SecretNotes& notes) {
  if (const std::string* type = json::string_at(entry, "type"); type && lower_ascii(*type) == "sse")
    return std::string("an SSE server, which tovrin code doesn't speak; most serve streamable HTTP too");
  if (const std::string* url = json::string_at(entry, "url")) {
    Json out = Json::object();
    out["type"] = "http";
    out["url"] = url_without_secrets(notes, *url);
    if (const Json* headers = json::member_at(entry, "headers"); headers && headers->is_object()) {
      Json kept = Json::object();
      for (const auto& [name, value] : headers->items())
        if (auto header = tools::json_string_entry(name, value))
          kept[name] = header_value_convert(notes, name, header->second);
      if (!kept.empty()) out["headers"] = std::move(kept);
    }
    return out;
  }
  const std::string* command = json::string_at(entry, "command");
  if (!command) return std::string("it has no command to run and no address");
  Json out = Json::object();
  out["command"] = *command;
  if (const Json* args = json::member_at(entry, "args"); args && args->is_array() && !args->empty())
    out["args"] = convert_args(*args, notes);
  if (const Json* env = json::member_at(entry, "env"); env && env->is_object()) {
    Json kept = Json::object();
    for (const auto& [name, value] : env->items())
      if (auto variable = tools::json_string_entry(name, value))
        kept[name] = env_value_convert(notes, name, variable->second);
    if (!kept.empty()) out["env"] = std::move(kept);
  }
  return out;
}

std::string url_without_secrets(SecretNotes& notes, std::string_view url) {
  std::string address(url);
  if (auto scheme_end = address.find("://"); scheme_end != std::string::npos) {
    auto at = address.find('@', scheme_end + 3);
    if (at != std::string::npos && address.substr(scheme_end + 3, at - scheme_end - 3).find('/') == std::string::npos) {
      std::string name = env_name_from_parts({notes.server, "CREDENTIALS"});
      add_note(notes, "its address's user and password", name);
      address = address.substr(0, scheme_end) + "://" + reference(name) + "@" + address.substr(at + 1);
    }
  }
  const auto q = address.find('?');
  if (q == std::string::npos) return address;
  std::string query = address.substr(q + 1), rebuilt;
  std::size_t start = 0;
  while (true) {
    const auto amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (auto eq = piece.find('='); eq != std::string::npos) {
      std::string n = piece.substr(0, eq), v = piece.substr(eq + 1);
      if ((name_looks_secret(n) || value_looks_like_token(v)) && !env_reference_name(v)) {
        std::string name = env_name_from_parts({notes.server, n});
        add_note(notes, "its address's " + n, name);
        piece = n + "=" + reference(name);
      }
    }
    if (start > 0) rebuilt += '&';
    rebuilt += piece;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return address.substr(0, q) + "?" + rebuilt;
}

std::string header_value_convert(SecretNotes& notes, std::string_view name, std::string_view value) {
  if (auto var = env_reference_name(value)) return reference(*var);
  std::string prefix;
  std::string_view rest = value;
  if (auto space = value.find(' '); space != std::string_view::npos) {
    const std::string word = lower_ascii(value.substr(0, space));
    if (word == "basic" || word == "token" || word == "bearer") {
      prefix = std::string(value.substr(0, space + 1));
      rest = value.substr(space + 1);
    }
  }
  if (auto var = env_reference_name(rest)) return prefix + reference(*var);
  std::string var;
  if (lower_ascii(name) == "authorization") {
    var = env_name_from_parts({notes.server, "TOKEN"});
  } else if (name_looks_secret(name) || value_looks_like_token(value) || trim_white_space(rest).starts_with("{file:")) {
    var = env_name_from_parts({notes.server, name});
  } else {
    return std::string(value);
  }
  add_note(notes, fmt::format("its {} header", name), var);
  return prefix + reference(var);
}

std::string env_value_convert(SecretNotes& notes, std::string_view name, std::string_view value) {
  if (auto var = env_reference_name(value)) return reference(*var);
  if (!(name_looks_secret(name) || value_looks_like_token(value) || address_has_credentials(value) ||
        trim_white_space(value).starts_with("{file:")))
    return std::string(value);
  std::string var = variable_name_valid(name) && !ascii_upper(name).starts_with("TOVRIN")
                        ? std::string(name)
                        : env_name_from_parts({notes.server, name});
  add_note(notes, name, var);
  return reference(var);
}

std::string env_name_from_parts(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '_';
    joined += ascii_upper(parts[i]);
  }
  for (char& c : joined)
    if (!ascii_alnum(c)) c = '_';
  for (auto at = joined.find("__"); at != std::string::npos; at = joined.find("__")) joined.replace(at, 2, "_");
  const auto first = joined.find_first_not_of('_');
  joined = first == std::string::npos ? std::string() : joined.substr(first, joined.find_last_not_of('_') - first + 1);
  if (joined.empty() || std::isdigit(static_cast<unsigned char>(joined[0])) || joined.starts_with("TOVRIN"))
    joined = "MCP_" + joined;
  return joined;
}

bool secret_file_name(const std::filesystem::path& path) {
  const std::string name = lower_ascii(path.filename().string());
  if (name.empty()) return false;
  for (std::string_view n : {".netrc", "auth.json", "credentials", "credentials.json", ".credentials.json"})
    if (name == n) return true;
  return ::tovrin::tools::secret_file_name(path);
}

}  // namespace tovrin::agent::imports
