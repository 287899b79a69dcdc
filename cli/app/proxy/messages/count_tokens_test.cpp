#include "cli/app/proxy/messages/count_tokens.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include "base/encodings.hpp"
#include "cli/app/proxy/messages/request.hpp"
#include "base/json.hpp"

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

std::uint64_t count_request(const Json& request) {
  auto chat = messages_request_to_chat(request);
  EXPECT_TRUE(chat) << chat.error();
  return chat ? messages_count_tokens(chat->chat) : 0;
}

void append_to(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string encoded(int w, int h, bool jpeg) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 90);
  std::string out;
  if (jpeg)
    stbi_write_jpg_to_func(append_to, &out, w, h, 3, px.data(), 90);
  else
    stbi_write_png_to_func(append_to, &out, w, h, 3, px.data(), w * 3);
  return out;
}

std::string webp(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 200);
  std::uint8_t* data = nullptr;
  std::size_t size = WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

// A GIF's header and logical screen, little-endian sizes; enough to be measured.
std::string gif(std::uint16_t w, std::uint16_t h) {
  std::string s = "GIF89a";
  for (std::uint16_t v : {w, h}) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  s += std::string("\0\0\0", 3);
  return s;
}

std::string data_url(std::string_view bytes) { return "data:image/png;base64," + base64_encode(bytes, Base64::Standard); }

TEST(MessagesCountTokens, ThirdsOfTheConvertedRequest) {
  const Json hello = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hello"}]})");
  EXPECT_EQ(count_request(hello), 6u);
  Json with_system = hello;
  with_system["system"] = "abc";
  EXPECT_EQ(count_request(with_system), 11u);
  EXPECT_EQ(count_request(Json::parse(R"({"model":"m","messages":[]})")), 0u);
  // The two texts are joined by the conversion: "ab\ncd" is 5 bytes.
  EXPECT_EQ(count_request(Json::parse(R"({"model":"m","messages":[{"role":"user","content":
      [{"type":"text","text":"ab"},{"type":"text","text":"cd"}]}]})")),
            6u);
  // Tools alone: their compact JSON, 96 bytes.
  const Json tools = Json::parse(R"({"model":"m","messages":[],"tools":[{"name":"read","input_schema":{"type":"object"}}]})");
  EXPECT_EQ(count_request(tools), 32u);
  // Reasoning and calls count; the call's "function" object is what is measured.
  const Json chat = Json::parse(R"({"messages":[{"role":"assistant","content":"","reasoning_content":"abcd",
      "tool_calls":[{"id":"ignored id","function":{"name":"a","arguments":"{}"}},{"id":"x"}]},
      {"role":"user","content":[{"type":"text","text":7},{"type":"other"}]},5]})");
  // 4 + 2 (reasoning) + 10 ({"arguments":"{}","name":"a"} is 29 bytes) + 2 ("null"); 4; 4
  EXPECT_EQ(messages_count_tokens(chat), 4u + 2 + 10 + 2 + 4 + 4);
  EXPECT_EQ(messages_count_tokens(Json::array()), 0u);
}

TEST(MessagesCountTokens, PictureTokensByTiles) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t tokens;
  } cases[] = {
      {1024, 1024, 1027}, {2048, 2048, 4099}, {4096, 4096, 4099}, {1, 1, 12},   {0, 0, 12},
      {320, 160, 53},     {40, 20, 11},       {1, 20000, 628},    {3000, 1000, 2917}, {5000, 3000, 4021},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_picture_tokens(c.w, c.h), c.tokens) << c.w << "x" << c.h;
}

TEST(MessagesCountTokens, PicturesAreMeasuredFromTheirBytes) {
  struct Case {
    std::string url;
    std::uint64_t tokens;
  } cases[] = {
      {data_url(encoded(320, 160, false)), 53},
      {data_url(encoded(40, 20, true)), 11},
      {data_url(webp(320, 160)), 53},
      {"data:image/gif;base64," + base64_encode(gif(1024, 1024), Base64::Standard), 1027},
      // Whatever the media type says, the bytes decide.
      {"data:text/plain;base64," + base64_encode(gif(1024, 1024), Base64::Standard), 1027},
      {"data:image/png;base64,not base64!", 4099},
      {"data:image/png;base64,QUJD", 4099},  // "ABC": no picture kind
      {"data:image/png;base64,QQ", 4099},    // padding missing
      {"https://example.com/a.png", 4099},
      {data_url(encoded(320, 160, false).substr(0, 12)), 4099},  // cut before the size
  };
  for (const auto& c : cases) EXPECT_EQ(picture_url_tokens(c.url), c.tokens) << c.url.substr(0, 40);

  const Json chat = {{"messages",
                      {{{"role", "user"},
                        {"content", {{{"type", "text"}, {"text", "abc"}},
                                     {{"type", "image_url"}, {"image_url", {{"url", cases[0].url}}}},
                                     {{"type", "image_url"}, {"image_url", {{"url", 5}}}}}}}}}};
  EXPECT_EQ(messages_count_tokens(chat), 4u + 1 + 53);
}

}  // namespace
}  // namespace tovrin::app::proxy
