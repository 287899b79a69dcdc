// The token estimate of a converted Messages request: about three bytes a
// token, a tile count for each picture. No model is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/context.hpp"

namespace tovrin::app::proxy {

/// The estimated input tokens of a chat request: 4 a message, a third of each
/// text's bytes (rounded up), pictures by their size, the tools' JSON. Never fails.
std::uint64_t messages_count_tokens(const nlohmann::json& chat_request);

/// Tokens of a picture of this size once fitted between 8,192 pixels and
/// 2,048 by 2,048, in tiles of 32 by 32, plus 3.
std::uint64_t proxy_picture_tokens(std::uint32_t width, std::uint32_t height);

/// Tokens of a picture given by URL: its size read from a base64 data URL, the
/// tokens of 4,096 by 4,096 when it can't be read.
std::uint64_t picture_url_tokens(std::string_view url);

/// Width and height from the picture's header, or nothing when unreadable.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size_from_bytes(std::string_view bytes,
                                                                               tools::PictureKind kind);

}  // namespace tovrin::app::proxy
