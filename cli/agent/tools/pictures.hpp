// Pictures made ready for a model: format by first bytes, header sizes within
// decoding limits, scaling to 1,568 pixels with Catmull-Rom, PNG or JPEG out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/agent/tools/context.hpp"

namespace tovrin::tools {

/// Why a picture stays out of a request: the model reads text only, or the
/// place is the public network. Every host that refuses a picture says these.
inline constexpr std::string_view kTextOnlyReason = "this model reads text only: /model to switch";
inline constexpr std::string_view kPublicNetworkReason =
    "no picture goes to the public network: its checks of the computers answering don't cover pictures yet; /group "
    "or /model to move";

/// The kind by the first bytes, or nothing.
std::optional<PictureKind> picture_kind_of_bytes(std::string_view bytes);
/// "PNG", "JPEG", "WebP" or "GIF".
std::string_view picture_format_name(PictureKind format);
/// Width and height from the header within the decoding limits, or nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_dimensions(std::string_view bytes, PictureKind format);
/// The picture ready to send, or the message for the model. Pure; any thread.
std::variant<Picture, std::string> picture_prepare(std::string_view bytes, std::string_view name);
/// A picture file the person attaches (at most 40 MB), made ready.
std::variant<Picture, std::string> picture_read_limit(const fs::path& path, std::string_view name);
/// "data:{media_type};base64,{data}".
std::string picture_data_url(const Picture& picture);
/// Tokens a picture of this size costs: its sides in 32-pixel tiles (rounded,
/// at least one each), scaled so that there are at most 4,096 tiles and at
/// least 8, plus 3. Pure.
std::uint64_t picture_tokens_for_size(std::uint32_t width, std::uint32_t height);
/// `picture_tokens_for_size` of the picture as sent.
std::uint64_t picture_token_estimate(const Picture& picture);

}  // namespace tovrin::tools
