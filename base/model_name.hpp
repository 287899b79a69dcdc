// A model's id in the short form screens show it by.
#pragma once

#include <string>
#include <string_view>

namespace tovrin {

/// A model id shortened to its family and size ("Qwen3-8B-GGUF:Q4" gives
/// "Qwen3 8B"); a "name:tag" id without "/" is kept whole. Pure.
std::string short_model_name(std::string_view id);

}  // namespace tovrin
