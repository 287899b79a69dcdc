// Fresh ids for what the proxy writes in its answers: responses, items and calls.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::app::proxy {

/// The prefix followed by 24 lowercase hexadecimal digits of 12 random bytes.
/// Any thread; never fails.
std::string random_id(std::string_view prefix);

}  // namespace tovrin::app::proxy
