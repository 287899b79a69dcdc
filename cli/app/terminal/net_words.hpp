// The words for a failed connection in the final error line.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrin::app {

/// Drops every line that begins with "reaching ", then appends "{place} {words for
/// kind}" and the advice line. `detail` is the deepest cause's text, for Other.
void network_failure_words(NetFailure kind, const std::string& detail, std::string place,
                           std::vector<std::string>& lines);

/// Plain words for a failed connection ("it closed the connection", ...).
std::string direct_connect_error_words(const HttpFailure& failure);

/// The one-line text of a command's final error, naming what could not be reached
/// when a request failed to connect or timed out. Never fails.
std::string network_error_text(const Error& error);

/// Scheme, host and port of an address (the port made explicit), or "" when it
/// has no host.
std::string url_origin(const std::string& address);

}  // namespace tovrin::app
