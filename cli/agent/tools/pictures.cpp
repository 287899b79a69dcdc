// Pictures made ready for a model, decoded only within fixed limits.
#include "cli/agent/tools/pictures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/agent/tools/read_sections.hpp"

namespace tovrin::tools {
namespace {

constexpr std::uint32_t kLongestSide = 1568;
constexpr std::size_t kSendAsIs = 1500000;
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint64_t kMaxAlloc = 1073741824;
constexpr std::uint64_t kMaxAttach = 41943040;

const unsigned char* data_of(std::string_view b) { return reinterpret_cast<const unsigned char*>(b.data()); }
int size_of(std::string_view b) { return static_cast<int>(std::min<std::size_t>(b.size(), INT32_MAX)); }

struct Size {
  std::uint32_t w = 0, h = 0;
};

// The most the decoder holds at once while it decodes a picture of this size
// with `channels` channels: the pixels it gives and what it keeps beside them.
// PNG: the compressed data or the picture's pixels beside its inflated rows
// (a filter byte each), and a 16-bit picture's pixels beside their 8-bit
// copy; GIF: the picture, its background (4 bytes a pixel each) and its
// history (1); JPEG: each channel's plane padded to whole blocks, a
// progressive one's coefficients (2 bytes a sample), and the pixels; WebP:
// the pixels and a lossless picture's 4-byte cache.
std::uint64_t decode_peak_bytes(PictureKind format, std::uint64_t w, std::uint64_t h, std::uint64_t channels,
                                bool sixteen, std::uint64_t file_bytes) {
  const std::uint64_t area = w * h;
  switch (format) {
    case PictureKind::Png: {
      const std::uint64_t sample = sixteen ? 2 : 1;
      const std::uint64_t inflated = h * (1 + w * channels * sample);
      const std::uint64_t pixels = area * channels * sample;
      const std::uint64_t narrowed = sixteen ? pixels + area * channels : 0;
      return std::max({file_bytes + inflated, inflated + pixels, narrowed});
    }
    case PictureKind::Gif: return area * 9;
    case PictureKind::Jpeg: return (w + 15) * (h + 15) * channels * 3 + area * channels;
    case PictureKind::WebP: return area * channels + area * 4;
  }
  return area * 4;
}

std::uint32_t big_endian(std::string_view b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The size a PNG's or a JPEG's header declares when one of its sides is 0: the
// decoder refuses such a header as corrupt, but what it holds is no pixels. A
// JPEG's height of 0 is left to the decoder: it means the height comes later.
std::optional<Size> declared_empty(std::string_view b, PictureKind format) {
  if (format == PictureKind::Png) {
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    Size s{big_endian(b, 16, 4), big_endian(b, 20, 4)};
    if (s.w == 0 || s.h == 0) return s;
    return std::nullopt;
  }
  if (format != PictureKind::Jpeg) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= b.size() && static_cast<unsigned char>(b[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      at += 2;
      continue;
    }
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return std::nullopt;
      Size s{big_endian(b, at + 7, 2), big_endian(b, at + 5, 2)};
      if (s.w == 0 && s.h != 0) return s;
      return std::nullopt;
    }
    at += 2 + big_endian(b, at + 2, 2);
  }
  return std::nullopt;
}

// What is wrong with a header the size reader refused. That reader tries every
// format it knows and keeps the last one's words ("unknown image type"); the
// loader goes by the signature and stops where this format's header goes wrong,
// before it holds any pixels, so its words are the ones about this picture.
std::string header_trouble(std::string_view bytes) {
  int w = 0, h = 0, comp = 0;
  if (unsigned char* d = stbi_load_from_memory(data_of(bytes), size_of(bytes), &w, &h, &comp, 0)) {
    stbi_image_free(d);
    return "unreadable header";
  }
  return std::string(stbi_failure_reason() ? stbi_failure_reason() : "unreadable header");
}

// The header's size, or the decoder's words; limits checked before any decoding.
std::variant<Size, std::string> header_size(std::string_view bytes, PictureKind format) {
  int w = 0, h = 0, comp = 0;
  bool sixteen = false;
  std::optional<Size> empty;
  if (format == PictureKind::WebP) {
    WebPBitstreamFeatures f{};
    if (WebPGetFeatures(data_of(bytes), bytes.size(), &f) != VP8_STATUS_OK) return std::string("not a valid WebP header");
    w = f.width;
    h = f.height;
    comp = f.has_alpha ? 4 : 3;
  } else if (!stbi_info_from_memory(data_of(bytes), size_of(bytes), &w, &h, &comp)) {
    empty = declared_empty(bytes, format);
    if (!empty) return header_trouble(bytes);
  } else {
    // A GIF decodes to 4 channels whatever its header says.
    if (format == PictureKind::Gif) comp = 4;
    if (format == PictureKind::Png) sixteen = stbi_is_16_bit_from_memory(data_of(bytes), size_of(bytes)) != 0;
  }
  if (w < 0 || h < 0) return std::string("a negative size");
  Size s = empty.value_or(Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
  if (s.w > kMaxSide || s.h > kMaxSide)
    return fmt::format("it is {}\u00d7{}, more than {} pixels on a side", s.w, s.h, kMaxSide);
  const std::uint64_t channels = static_cast<std::uint64_t>(std::clamp(comp, 1, 4));
  if (decode_peak_bytes(format, s.w, s.h, channels, sixteen, bytes.size()) > kMaxAlloc)
    return std::string("it needs more than 1 GiB to decode");
  return s;
}

struct Pixels {
  std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, std::free};
  int w = 0, h = 0, channels = 0;
};

std::variant<Pixels, std::string> decode(std::string_view bytes, PictureKind format) {
  Pixels px;
  if (format == PictureKind::WebP) {
    WebPBitstreamFeatures f{};
    if (WebPGetFeatures(data_of(bytes), bytes.size(), &f) != VP8_STATUS_OK) return std::string("not a valid WebP");
    px.channels = f.has_alpha ? 4 : 3;
    uint8_t* d = f.has_alpha ? WebPDecodeRGBA(data_of(bytes), bytes.size(), &px.w, &px.h)
                             : WebPDecodeRGB(data_of(bytes), bytes.size(), &px.w, &px.h);
    if (!d) return std::string("the WebP data could not be decoded");
    // WebPFree and free are the same allocator in libwebp 1.2.
    px.data.reset(d);
    return px;
  }
  unsigned char* d = stbi_load_from_memory(data_of(bytes), size_of(bytes), &px.w, &px.h, &px.channels, 0);
  if (!d) return std::string(stbi_failure_reason() ? stbi_failure_reason() : "undecodable");
  px.data.reset(d);
  return px;
}

void append_to(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> encode(const Pixels& px, bool jpeg) {
  std::string out;
  int ok = jpeg ? stbi_write_jpg_to_func(append_to, &out, px.w, px.h, px.channels, px.data.get(), 85)
                : stbi_write_png_to_func(append_to, &out, px.w, px.h, px.channels, px.data.get(), px.w * px.channels);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<PictureKind> picture_kind_of_bytes(std::string_view b) {
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n")) return PictureKind::Png;
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return PictureKind::Jpeg;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return PictureKind::WebP;
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return PictureKind::Gif;
  return std::nullopt;
}

std::string_view picture_format_name(PictureKind f) {
  switch (f) {
    case PictureKind::Png: return "PNG";
    case PictureKind::Jpeg: return "JPEG";
    case PictureKind::WebP: return "WebP";
    case PictureKind::Gif: return "GIF";
  }
  return "PNG";
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_dimensions(std::string_view bytes, PictureKind format) {
  auto s = header_size(bytes, format);
  if (auto* size = std::get_if<Size>(&s)) return std::pair{size->w, size->h};
  return std::nullopt;
}

std::variant<Picture, std::string> picture_prepare(std::string_view bytes, std::string_view name) {
  auto format = picture_kind_of_bytes(bytes);
  if (!format) return fmt::format("{} isn't a PNG, JPEG, WebP or GIF picture", name);
  std::string_view fname = picture_format_name(*format);
  auto header = header_size(bytes, *format);
  if (auto* err = std::get_if<std::string>(&header)) return fmt::format("{} couldn't be read as a {}: {}", name, fname, *err);
  Size size = std::get<Size>(header);
  if (size.w == 0 || size.h == 0) return fmt::format("{} has no pixels", name);
  Picture pic;
  pic.name = std::string(name);
  pic.format = *format;
  std::uint32_t longest = std::max(size.w, size.h);
  bool plain = *format == PictureKind::Png || *format == PictureKind::Jpeg;
  if (plain && longest <= kLongestSide && bytes.size() <= kSendAsIs) {
    pic.bytes = std::string(bytes);
    pic.media_type = *format == PictureKind::Png ? "image/png" : "image/jpeg";
    pic.width = size.w;
    pic.height = size.h;
    return pic;
  }
  auto decoded = decode(bytes, *format);
  if (auto* err = std::get_if<std::string>(&decoded)) return fmt::format("{} couldn't be read as a {}: {}", name, fname, *err);
  Pixels px = std::get<Pixels>(std::move(decoded));
  if (longest > kLongestSide) {
    double factor = static_cast<double>(kLongestSide) / longest;
    auto side = [&](int s) {
      return static_cast<int>(std::clamp<double>(std::round(s * factor), 1.0, static_cast<double>(kLongestSide)));
    };
    Pixels out;
    out.w = side(px.w);
    out.h = side(px.h);
    out.channels = px.channels;
    out.data.reset(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(out.w) * out.h * out.channels)));
    int alpha = px.channels == 4 ? 3 : px.channels == 2 ? 1 : STBIR_ALPHA_CHANNEL_NONE;
    if (!out.data || !stbir_resize_uint8_generic(px.data.get(), px.w, px.h, 0, out.data.get(), out.w, out.h, 0,
                                                 px.channels, alpha, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                                 STBIR_COLORSPACE_LINEAR, nullptr))
      return fmt::format("{} couldn't be made ready to send: resizing failed", name);
    pic.scaled = true;
    pic.unscaled_width = static_cast<std::uint32_t>(px.w);
    pic.unscaled_height = static_cast<std::uint32_t>(px.h);
    px = std::move(out);
  }
  bool jpeg = *format == PictureKind::Jpeg;
  if (!jpeg && px.channels == 2) {
    // Grey with alpha goes as 8-bit RGBA, as every picture with an alpha channel does.
    Pixels rgba;
    rgba.w = px.w;
    rgba.h = px.h;
    rgba.channels = 4;
    const std::size_t count = static_cast<std::size_t>(px.w) * px.h;
    rgba.data.reset(static_cast<unsigned char*>(std::malloc(count * 4)));
    if (!rgba.data) return fmt::format("{} couldn't be made ready to send: no memory for its pixels", name);
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char grey = px.data.get()[2 * i], alpha = px.data.get()[2 * i + 1];
      unsigned char* to = rgba.data.get() + 4 * i;
      to[0] = to[1] = to[2] = grey;
      to[3] = alpha;
    }
    px = std::move(rgba);
  }
  auto encoded = encode(px, jpeg);
  if (encoded && !jpeg && encoded->size() > kSendAsIs) {
    jpeg = true;
    encoded = encode(px, true);
  }
  if (!encoded) return fmt::format("{} couldn't be made ready to send: the encoder failed", name);
  pic.bytes = std::move(*encoded);
  pic.media_type = jpeg ? "image/jpeg" : "image/png";
  pic.width = static_cast<std::uint32_t>(px.w);
  pic.height = static_cast<std::uint32_t>(px.h);
  return pic;
}

std::variant<Picture, std::string> picture_read_limit(const fs::path& path, std::string_view name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("{} couldn't be read: {}", name, std::strerror(errno));
  const auto too_big = [name](std::uint64_t size) {
    return fmt::format("{} is {} MB, more than the 40 MB tovrin reads as a picture", name, size / 1048576);
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxAttach) return too_big(size);
  // The size asked for is only what the file held then: one that has grown since,
  // or a pipe or device (whose size says nothing), is read no further than the limit.
  // Opened without waiting, so a pipe nobody writes to reads as empty rather than
  // holding the reader until someone does.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fmt::format("{} couldn't be read: {}", name, std::strerror(errno));
  auto bytes = files::read_descriptor(fd, kMaxAttach, static_cast<std::size_t>(size));
  ::close(fd);
  if (!bytes && bytes.error().os_errno() == EFBIG) return too_big(kMaxAttach + 1);
  if (!bytes) return fmt::format("{} couldn't be read: {}", name, bytes.error().message());
  return picture_prepare(*bytes, name);
}

std::string picture_data_url(const Picture& p) {
  return "data:" + p.media_type + ";base64," + base64_encode(p.bytes, Base64::Standard);
}

std::uint64_t picture_tokens_for_size(std::uint32_t width, std::uint32_t height) {
  // 32-pixel tiles, with at most 4,096 and at least 8 of them, and 3 more tokens.
  constexpr double kFewestPixels = 8'192;
  constexpr double kMostPixels = 4'194'304;
  const auto tiled = [](double side) { return std::max(std::round(side / 32), 1.0) * 32; };
  const double w = width == 0 ? 1 : width, h = height == 0 ? 1 : height;
  double across = tiled(w), down = tiled(h);
  if (across * down > kMostPixels) {
    const double s = std::sqrt(w * h / kMostPixels);
    across = std::max(std::floor(w / s / 32), 1.0) * 32;
    down = std::max(std::floor(h / s / 32), 1.0) * 32;
  } else if (across * down < kFewestPixels) {
    const double s = std::sqrt(kFewestPixels / (w * h));
    across = std::ceil(w * s / 32) * 32;
    down = std::ceil(h * s / 32) * 32;
  }
  return static_cast<std::uint64_t>((across / 32) * (down / 32)) + 3;
}

std::uint64_t picture_token_estimate(const Picture& p) { return picture_tokens_for_size(p.width, p.height); }

}  // namespace tovrin::tools
