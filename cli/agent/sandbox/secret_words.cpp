// The text tests that tell a secret by its name or its shape.
#include "cli/agent/sandbox/secret_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"

namespace tovrin::agent {
namespace {

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Lengths here are in characters, not bytes: "é" is one.
std::size_t chars_in(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8_at(text, pos);
  return n;
}

}  // namespace

bool name_looks_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kWords = {
      "PWD",     "KEY",     "PAT",      "PASS",      "AUTH",       "CRED",         "TOKEN",   "SECRET", "PASSWD",
      "APIKEY",  "COOKIE",  "BEARER",   "PRIVATE",   "SESSION",    "PASSWORD",     "SIGNATURE", "CREDENTIAL",
      "AUTHORIZATION"};
  const std::string upper = ascii_upper(name);
  std::size_t i = 0;
  while (i < upper.size()) {
    while (i < upper.size() && !ascii_alnum(upper[i])) ++i;
    std::size_t j = i;
    while (j < upper.size() && ascii_alnum(upper[j])) ++j;
    if (j > i) {
      std::string_view piece(upper.data() + i, j - i);
      for (std::string_view w : kWords)
        if (piece == w || (piece.size() == w.size() + 1 && piece.starts_with(w) && piece.back() == 'S')) return true;
    }
    i = j;
  }
  for (std::string_view end : {"KEY", "TOKEN", "SECRET", "PASSWORD"})
    if (upper.ends_with(end)) return true;
  return false;
}

bool value_looks_like_token(std::string_view value) {
  std::string_view v = trim_white_space(value);
  if (v.starts_with("Bearer ") || v.starts_with("bearer ")) v.remove_prefix(7);
  const std::size_t chars = chars_in(v);
  if (chars < 12) return false;
  // One published prefix per kind of credential.
  static constexpr std::array<std::string_view, 27> kPrefixes = {
      "ghp_",    "gho_",    "ghu_",    "ghs_",   "ghr_",  "github_pat_", "glpat-", "sk-",    "sk_live_",
      "sk_test_", "rk_live_", "pk_live_", "xoxb-", "xoxp-", "xoxa-",       "xoxs-",  "AKIA",   "ASIA",
      "AIza",    "ya29.",   "npm_",    "pypi-",  "hf_",   "shpat_",      "dop_v1_", "lin_api_", "EAAA"};
  for (std::string_view p : kPrefixes)
    if (v.starts_with(p)) return true;
  if (v.starts_with("eyJ") && std::count(v.begin(), v.end(), '.') == 2 && chars >= 31) return true;
  if (chars >= 32) {
    bool digit = false, letter = false, ok = true;
    for (char c : v) {
      if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
      else if (std::isalpha(static_cast<unsigned char>(c))) letter = true;
      else if (c != '-' && c != '_') ok = false;
    }
    if (ok && digit && letter) return true;
  }
  return false;
}

bool address_has_credentials(std::string_view value) {
  std::string_view v = trim_white_space(value);
  auto s = v.find("://");
  if (s == std::string_view::npos) return false;
  std::string_view authority = v.substr(s + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view user = authority.substr(0, at);
  auto colon = user.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view password = user.substr(colon + 1);
  password = password.substr(0, password.find(':'));
  return !env_reference_name(password);
}

std::optional<std::string> env_reference_name(std::string_view value) {
  std::string_view v = trim_white_space(value);
  std::string_view candidate;
  if (v.size() >= 3 && v.starts_with("${") && v.ends_with('}')) {
    candidate = v.substr(2, v.size() - 3);
    if (auto fallback = candidate.find(":-"); fallback != std::string_view::npos) candidate = candidate.substr(0, fallback);
  } else if (v.size() > 5 && v.starts_with("{env:") && v.ends_with('}')) {
    candidate = v.substr(5, v.size() - 6);
  } else if (v.starts_with('$')) {
    candidate = v.substr(1);
  } else {
    return std::nullopt;
  }
  if (!variable_name_valid(candidate)) return std::nullopt;
  return std::string(candidate);
}

bool variable_name_valid(std::string_view name) {
  if (name.empty()) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
}

}  // namespace tovrin::agent
