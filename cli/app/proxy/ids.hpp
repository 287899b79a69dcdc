// Ids the proxy makes for what it writes in its answers ("msg_…", "resp_…", "call_…" and the like).
#pragma once

#include <string>
#include <string_view>

namespace tovrin::app::proxy {

/// The prefix followed by 24 lowercase hexadecimal digits of 12 fresh random
/// bytes (libsodium's generator, as for the session key). Any thread.
std::string random_id(std::string_view prefix);

}  // namespace tovrin::app::proxy
