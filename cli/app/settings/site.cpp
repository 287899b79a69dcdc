#include "cli/app/settings/site.hpp"

#include <cstdlib>

#include "cli/app/cmdline/cmdline.hpp"

#ifndef TOVRIN_WEBSITE
#define TOVRIN_WEBSITE "https://tovrin.net"
#endif
#ifndef TOVRIN_CENTRAL_SERVER
#define TOVRIN_CENTRAL_SERVER "https://api.tovrin.net"
#endif
#ifndef TOVRIN_CATALOG_SERVICE
#define TOVRIN_CATALOG_SERVICE "https://models.dev/api.json"
#endif
#ifndef TOVRIN_RELEASES_ADDRESS
#define TOVRIN_RELEASES_ADDRESS "https://tovrin.net/releases"
#endif

namespace tovrin::app {

std::string program_version() { return TOVRIN_VERSION; }

std::string program_user_agent() { return "tovrin/" + program_version(); }

std::string website_address() { return TOVRIN_WEBSITE; }

namespace {

std::string host_of(std::string s) {
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find('/'); p != std::string::npos) s = s.substr(0, p);
  return s;
}

}  // namespace

std::string website_host() { return host_of(TOVRIN_WEBSITE); }

std::string catalog_service_host() { return host_of(TOVRIN_CATALOG_SERVICE); }

std::string catalog_service_address() {
  const char* env = std::getenv("TOVRIN_CATALOG_SERVICE");
  if (env && cmdline::valid_utf8(env)) {
    std::string s = env;
    if (s.starts_with("http://") || s.starts_with("https://")) return s;
  }
  return TOVRIN_CATALOG_SERVICE;
}

std::string central_server_address() { return TOVRIN_CENTRAL_SERVER; }

std::string releases_address() {
  const char* env = std::getenv("TOVRIN_RELEASES");
  std::string s = env && cmdline::valid_utf8(env) ? env : TOVRIN_RELEASES_ADDRESS;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace tovrin::app
