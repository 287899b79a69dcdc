// Whether the web-page tool may fetch an address now, must ask the person, or
// is refused; and whether a fetch may follow its page to another address.
// Library code: the web-page tool that calls it comes later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/fetch/page.hpp"
#include "cli/agent/permissions/decide.hpp"

namespace tovrin::agent::runner {

/// A web address as the fetch tool takes it.
struct WebAddress {
  std::string text;  // as given, trimmed
  std::string scheme;
  std::string host;  // normalised; empty when none
};

/// The address, or why it can't be fetched.
std::variant<WebAddress, std::string> fetch_url_check(std::string_view text);
/// The site rules compare: the host, normalised, without a leading "www.".
std::string site_permission_key(const WebAddress& address);

/// What the check reads of the task.
struct FetchTaskView {
  const permissions::PermissionSet* rules = nullptr;
  const std::vector<fetch::FetchRecord>* fetched = nullptr;  // the task's kept pages
  std::optional<std::string> secret_read;  // a secret-looking file the task read
};

struct FetchVerdict {
  enum class Kind { Go, Refuse, Ask };
  Kind kind = Kind::Go;
  std::string text;  // Refuse: for the model; Ask: the card's title
  // Ask: the fetch card.
  std::string url, site, why;
  bool offer_always = false;
  std::optional<std::string> note;
};

FetchVerdict fetch_call_permission(const FetchTaskView& task, const nlohmann::json& arguments, std::string_view reason);

/// Made when a fetch starts; says whether it may follow the page to a new address.
class FetchSiteStillAllowed {
 public:
  FetchSiteStillAllowed(std::string first_site, permissions::PermissionSet rules, bool secret_read);
  bool operator()(std::string_view new_address) const;

 private:
  std::string first_site_;
  permissions::PermissionSet rules_;
  bool secret_read_ = false;
};

}  // namespace tovrin::agent::runner
