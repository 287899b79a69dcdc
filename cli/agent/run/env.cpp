// The one filter between this process's environment and every child it starts.
#include "cli/agent/run/env.hpp"

#include <system_error>

#include "base/text.hpp"

namespace tovrin::agent {

bool env_name_allowed(std::string_view name, std::span<const std::string_view> words,
                      std::span<const std::string_view> names) {
  std::string up = ascii_upper(name);
  if (up.starts_with("TOVRIN") || up.starts_with("OPENCODE")) return false;
  for (std::string_view w : words)
    if (up.find(w) != std::string::npos) return false;
  for (std::string_view n : names)
    if (up == n) return false;
  return true;
}

bool env_name_allowed(std::string_view name) {
  return env_name_allowed(name, kForbiddenEnvWords, kForbiddenEnvNames);
}

std::vector<std::pair<std::string, std::string>> package_cache_env(const std::filesystem::path& cache) {
  // Path joins: a folder written with a trailing "/" gives no doubled one.
  const auto in = [&](const char* part) { return (cache / part).string(); };
  return {
      {"npm_config_cache", in("npm")},     {"PIP_CACHE_DIR", in("pip")},
      {"CARGO_HOME", in("cargo")},         {"GOMODCACHE", in("go/mod")},
      {"GOCACHE", in("go/build")},         {"npm_config_store_dir", in("pnpm")},
      {"YARN_CACHE_FOLDER", in("yarn")},
  };
}

void env_remove_name(std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  std::erase_if(pairs, [&](const auto& pair) { return pair.first == name; });
}

void env_set(std::vector<std::pair<std::string, std::string>>& pairs, std::string name, std::string value) {
  env_remove_name(pairs, name);
  pairs.emplace_back(std::move(name), std::move(value));
}

std::vector<std::pair<std::string, std::string>> child_env_list(const Environment& from,
                                                                const ChildEnvSettings& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : from)
    if (env_name_allowed(name)) out.emplace_back(name, value);
  std::string tmp = s.temporary.string();
  std::pair<std::string, std::string> fixed[] = {
      {"NO_COLOR", "1"},        {"TERM", "dumb"},
      {"PAGER", "cat"},         {"GIT_PAGER", "cat"},
      {"GIT_EDITOR", "true"},   {"TMPDIR", tmp},
      {"GOCACHE", tmp + "/go-build"}, {"npm_config_cache", tmp + "/npm"},
      {"PIP_CACHE_DIR", tmp + "/pip"}, {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
  };
  for (auto& [name, value] : fixed) env_set(out, std::move(name), std::move(value));
  if (s.package_cache) {
    std::error_code ec;
    std::filesystem::create_directories(*s.package_cache, ec);
    for (auto& [name, value] : package_cache_env(*s.package_cache)) env_set(out, std::move(name), std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> proxy_env_vars(std::string_view proxy_url) {
  std::string url(proxy_url);
  constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";
  return {{"HTTP_PROXY", url},         {"HTTPS_PROXY", url},
          {"http_proxy", url},         {"https_proxy", url},
          {"npm_config_proxy", url},   {"npm_config_https_proxy", url},
          {"CARGO_HTTP_PROXY", url},   {"NO_PROXY", std::string(kNoProxy)},
          {"no_proxy", std::string(kNoProxy)}, {"npm_config_noproxy", std::string(kNoProxy)},
          {"NODE_USE_ENV_PROXY", "1"}};
}

Environment environment_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Environment env;
  for (const auto& [name, value] : pairs) env[name] = value;
  return env;
}

}  // namespace tovrin::agent
