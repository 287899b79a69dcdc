// Tests of pictures: signatures, scaling, decoding limits and the read tool's room.
#include "cli/agent/tools/pictures.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include "cli/agent/tools/read.hpp"
#include "cli/agent/tools/read_sections.hpp"
#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

void append_to(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int w, int h, int channels = 3) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
  std::string out;
  stbi_write_png_to_func(append_to, &out, w, h, channels, px.data(), w * channels);
  return out;
}

std::string jpeg(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
  std::string out;
  stbi_write_jpg_to_func(append_to, &out, w, h, 3, px.data(), 100);
  return out;
}

// A PNG header that claims a size, enough for the size check.
std::string png_header(std::uint32_t w, std::uint32_t h, char colour_type = '\x02') {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h}) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  s += '\x08';
  s += colour_type;
  s += std::string(3, '\0');
  s += std::string(4, '\0');
  return s;
}

TEST(Pictures, FormatsBySignature) {
  EXPECT_EQ(picture_kind_of_bytes(png(1, 1)), PictureKind::Png);
  EXPECT_EQ(picture_kind_of_bytes("\xFF\xD8\xFF"), PictureKind::Jpeg);
  EXPECT_EQ(picture_kind_of_bytes("RIFF1234WEBP"), PictureKind::WebP);
  EXPECT_EQ(picture_kind_of_bytes("GIF89a"), PictureKind::Gif);
  EXPECT_EQ(picture_kind_of_bytes("GIF90a"), std::nullopt);
  EXPECT_EQ(picture_kind_of_bytes("\x89PNG"), std::nullopt);
}

TEST(Pictures, SmallOnesGoAsTheyAreLargeOnesAreScaled) {
  std::string small = png(800, 600);
  auto a = std::get<Picture>(picture_prepare(small, "a.png"));
  EXPECT_FALSE(a.scaled);
  EXPECT_EQ(a.bytes, small);
  EXPECT_EQ(a.media_type, "image/png");
  EXPECT_EQ(a.width, 800u);

  struct Case { int w, h; std::uint32_t sw, sh; };
  for (const Case& c : std::vector<Case>{{3136, 1000, 1568, 500}, {1569, 10, 1568, 10}, {5000, 1, 1568, 1}}) {
    auto p = std::get<Picture>(picture_prepare(png(c.w, c.h, 1), "x.png"));
    EXPECT_TRUE(p.scaled);
    EXPECT_EQ(p.width, c.sw);
    EXPECT_EQ(p.height, c.sh);
    EXPECT_EQ(p.unscaled_width, static_cast<std::uint32_t>(c.w));
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(p.bytes.data()),
                                      static_cast<int>(p.bytes.size()), &w, &h, &n));
    EXPECT_EQ(w, static_cast<int>(c.sw));
  }
  // A picture with an alpha channel goes as RGBA, grey with alpha included; grey alone stays grey.
  for (auto [channels, sent] : std::vector<std::pair<int, int>>{{2, 4}, {1, 1}, {4, 4}}) {
    auto p = std::get<Picture>(picture_prepare(png(2000, 10, channels), "g.png"));
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(p.bytes.data()),
                                      static_cast<int>(p.bytes.size()), &w, &h, &n));
    EXPECT_EQ(n, sent) << channels;
    EXPECT_EQ(p.media_type, "image/png");
  }

  std::string big_jpeg = jpeg(1000, 1000);
  ASSERT_GT(big_jpeg.size(), 1500000u);
  auto j = std::get<Picture>(picture_prepare(big_jpeg, "j.jpg"));
  EXPECT_FALSE(j.scaled);
  EXPECT_EQ(j.media_type, "image/jpeg");
  EXPECT_LT(j.bytes.size(), big_jpeg.size());
}

TEST(Pictures, WebPAndGifAreReencodedAsPng) {
  std::vector<unsigned char> px(10 * 10 * 3, 200);
  uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGB(px.data(), 10, 10, 30, &out);
  ASSERT_GT(size, 0u);
  std::string webp(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  auto w = std::get<Picture>(picture_prepare(webp, "a.webp"));
  EXPECT_EQ(w.media_type, "image/png");
  EXPECT_EQ(w.format, PictureKind::WebP);
  EXPECT_EQ(w.width, 10u);
  EXPECT_EQ(picture_dimensions(webp, PictureKind::WebP), (std::pair<std::uint32_t, std::uint32_t>{10, 10}));

  const unsigned char gif_bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
                                     0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                                     0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  std::string gif(reinterpret_cast<const char*>(gif_bytes), sizeof gif_bytes);
  auto g = std::get<Picture>(picture_prepare(gif, "a.gif"));
  EXPECT_EQ(g.media_type, "image/png");
  EXPECT_EQ(g.format, PictureKind::Gif);
  EXPECT_EQ(g.width, 1u);
  EXPECT_EQ(picture_data_url(g).substr(0, 22), "data:image/png;base64,");
}

TEST(Pictures, LimitsAndMessages) {
  EXPECT_TRUE(std::get<std::string>(picture_prepare(png_header(1, 20000), "tall.png"))
                  .starts_with("tall.png couldn't be read as a PNG: "));
  EXPECT_EQ(picture_dimensions(png_header(1, 20000), PictureKind::Png), std::nullopt);
  EXPECT_EQ(std::get<std::string>(picture_prepare("hello", "t.txt")), "t.txt isn't a PNG, JPEG, WebP or GIF picture");
  testing::TempDir dir;
  auto big = dir.write("big.png", std::string(41943041, 'x'));
  EXPECT_EQ(std::get<std::string>(picture_read_limit(big, "big.png")),
            "big.png is 40 MB, more than the 40 MB tovrin reads as a picture");
  auto exact = dir.write("exact.png", std::string(41943040, 'x'));
  EXPECT_EQ(std::get<std::string>(picture_read_limit(exact, "exact.png")),
            "exact.png isn't a PNG, JPEG, WebP or GIF picture");
}

// A header whose width or height is 0 holds no pixels, whatever the decoder
// calls it; the limits on a side still come first.
TEST(Pictures, AHeaderThatDoesntReadSaysWhy) {
  const auto jpeg_frame = [](std::uint16_t w, std::uint16_t h) {
    std::string s = "\xFF\xD8\xFF\xE0";
    s += std::string("\x00\x04\x00\x00", 4);  // a marker segment passed over on the way
    s += std::string("\xFF\xC0\x00\x11\x08", 5);
    for (std::uint16_t v : {h, w}) {
      s += static_cast<char>(v >> 8);
      s += static_cast<char>(v);
    }
    s += std::string("\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 10);
    return s;
  };
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {png_header(0, 10), "p has no pixels"},
      {png_header(10, 0), "p has no pixels"},
      {png_header(0, 20000), "p couldn't be read as a PNG: it is 0\u00d720000, more than 16384 pixels on a side"},
      {jpeg_frame(0, 10), "p has no pixels"},
      // A header the decoder refuses for another reason is told in its own words.
      {png_header(10, 10, '\x01'), "p couldn't be read as a PNG: bad ctype"},
      {std::string("\xFF\xD8\xFF\xC0\x00\x05\x08", 7), "p couldn't be read as a JPEG: bad SOF len"},
  };
  for (const auto& c : cases) {
    auto got = picture_prepare(c.bytes, "p");
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.message;
    EXPECT_EQ(std::get<std::string>(got), c.message);
  }
  // A JPEG's height of 0 says the height comes later: that is the decoder's to refuse.
  EXPECT_TRUE(std::get<std::string>(picture_prepare(jpeg_frame(10, 0), "p")).starts_with("p couldn't be read as a JPEG: "));
}

// The size asked of the file system bounds nothing by itself: a file whose size
// says less than it holds (a device, a pipe, a file still growing) is read only
// up to the 40 MB and then refused as too large.
TEST(Pictures, AFileHoldingMoreThanItsSizeSaysIsReadOnlyToTheLimit) {
  testing::TempDir dir;
  const std::filesystem::path endless = dir.path() / "endless.png";
  std::filesystem::create_symlink("/dev/zero", endless);
  EXPECT_EQ(std::get<std::string>(picture_read_limit(endless, "endless.png")),
            "endless.png is 40 MB, more than the 40 MB tovrin reads as a picture");
  // A pipe with no writer doesn't hold the reader: it reads as nothing.
  const std::filesystem::path pipe = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(std::get<std::string>(picture_read_limit(pipe, "pipe.png")),
            "pipe.png isn't a PNG, JPEG, WebP or GIF picture");
}

// A file that opens but can't be read (a folder under a picture's name) is
// refused with the read's own error, never taken for an empty file.
TEST(Pictures, AFileThatCantBeReadIsRefusedWithItsError) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "shots.png");
  EXPECT_EQ(std::get<std::string>(picture_read_limit(dir.path() / "shots.png", "shots.png")),
            "shots.png couldn't be read: Is a directory");
  const auto folder = read_whole_file(dir.path() / "shots.png");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_errno(), EISDIR);
  EXPECT_EQ(read_whole_file(dir.write("a.txt", "abc")).value_or(""), "abc");
}

// A GIF header that claims a size.
std::string gif_header(std::uint16_t w, std::uint16_t h) {
  std::string s = "GIF89a";
  for (std::uint16_t v : {w, h}) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  s += std::string(3, '\0');
  return s;
}

// The 1 GiB counts what the decoder holds, not only the pixels it gives: a
// PNG's inflated rows sit beside its pixels, a GIF's background and history
// beside its picture.
TEST(Pictures, TheDecodingLimitCountsWhatTheDecoderHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    PictureKind format;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"RGBA PNG of 8,000 a side", png_header(8000, 8000, '\x06'), PictureKind::Png, true},
      {"RGBA PNG of 16,384 a side: its pixels alone are 1 GiB", png_header(16384, 16384, '\x06'), PictureKind::Png,
       false},
      {"GIF of 10,000 a side", gif_header(10000, 10000), PictureKind::Gif, true},
      {"GIF of 12,000 a side", gif_header(12000, 12000), PictureKind::Gif, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picture_dimensions(c.bytes, c.format).has_value(), c.fits) << c.what;
    if (c.fits) continue;
    const std::variant<Picture, std::string> prepared = picture_prepare(c.bytes, "p");
    const auto* refused = std::get_if<std::string>(&prepared);
    ASSERT_NE(refused, nullptr) << c.what;
    EXPECT_TRUE(refused->ends_with(": it needs more than 1 GiB to decode")) << *refused;
  }
}

TEST(Pictures, TheReadToolHoldsThemForTheModel) {
  testing::TempDir dir;
  ToolContext ctx;
  ctx.project = std::filesystem::canonical(dir.path());
  dir.write("shot.txt", png(800, 600));
  dir.write("note.png", "just text");
  auto r = read_tool_run(ctx, {{"path", "shot.txt"}});
  EXPECT_EQ(r.text,
            "shot.txt is a picture (PNG, 800\u00d7600, about 478 tokens): it follows this step's results, for you to "
            "look at\n");
  EXPECT_EQ(r.summary, "read shot.txt (a picture, 800\u00d7600)");
  EXPECT_EQ(ctx.pending_pictures.size(), 1u);
  EXPECT_TRUE(ctx.seen.empty());
  EXPECT_EQ(read_tool_run(ctx, {{"path", "note.png"}}).text, "1\tjust text\n");

  dir.write("wide.png", png(3136, 1000, 1));
  EXPECT_NE(read_tool_run(ctx, {{"path", "wide.png"}}).text.find(", scaled down from 3136\u00d71000"), std::string::npos);

  ctx.picture_setting = PictureRule::text_only;
  auto t = read_tool_run(ctx, {{"path", "shot.txt"}});
  EXPECT_EQ(t.text, "shot.txt is a picture (PNG, 800\u00d7600), and you read text only, so it can't be shown to you\n");
  EXPECT_FALSE(t.ok);
  ctx.picture_setting = PictureRule::not_public;
  EXPECT_EQ(read_tool_run(ctx, {{"path", "shot.txt"}}).text,
            "shot.txt is a picture (PNG, 800\u00d7600), and no picture goes to the public network, so it can't be shown to you here\n");

  ctx.picture_setting = PictureRule::send;
  ctx.pending_pictures.clear();
  Picture filler;
  filler.media_type = "image/png";
  filler.bytes = std::string(2250000, 'x');  // a data URL of 3,000,022 bytes
  ctx.pending_pictures.push_back(filler);
  dir.write("more.png", jpeg(300, 300));
  auto full = read_tool_run(ctx, {{"path", "more.png"}});
  EXPECT_EQ(full.text,
            "more.png is a picture (JPEG, 300\u00d7300), and it wasn't opened: this step's pictures fill what one request "
            "holds; read it in a step of its own\n");
  EXPECT_EQ(ctx.pending_pictures.size(), 1u);
}

}  // namespace
}  // namespace tovrin::tools
