// Tests of SipHash-1-3, base64 and hex against outputs of other implementations.
#include "base/encodings.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tovrin {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

std::array<std::uint8_t, 16> key_from_hex(std::string_view hex) { return *hex_decode_array<16>(hex); }

// The SipHash reference implementation (github.com/veorq/SipHash) built for
// one compression and three finalization rounds, as published in mLib's test
// file hash/t/siphash.tests: key 00 01 … 0f, message 00 01 … (n − 1). Each
// output is listed there as its eight bytes, little-endian.
TEST(SipHash13, ReferenceImplementationVectors) {
  const char* outputs[] = {
      "dcc40f055801acab", "93ca577df39bf4c9", "4dd4c74d029bcb82", "fbf7dde7b80af88b", "2883d388605775cf",
      "673b53492fd5f9de", "a7229fc5502b0dc5", "4011b19b987d92d3", "8e9a298d11959036", "e43d066cb38ea425",
      "7f09ff92ee85de79", "52c34df9c118c170", "a2d9b457b184a378", "a7ff29120c766f30", "345df9c011a15a60",
  };
  const auto key = key_from_hex("000102030405060708090a0b0c0d0e0f");
  for (std::size_t n = 0; n < std::size(outputs); ++n) {
    const std::uint64_t h = siphash13(key, counting_bytes(n));
    std::array<std::uint8_t, 8> le{};
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(h >> (8 * i));
    EXPECT_EQ(hex_encode(le), outputs[n]) << "length " << n;
  }
}

// The running hasher gives the one-shot hash of everything fed so far, however
// the bytes were cut into pieces, and `finish` doesn't end the feeding.
TEST(SipHash13, RunningHasherMatchesOneShotAtEveryPrefixAndCut) {
  const std::vector<std::uint8_t> data = counting_bytes(40);
  for (std::size_t piece : {1u, 3u, 7u, 8u, 9u, 17u}) {
    SipHasher13 h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      h.write(std::span(data).subspan(at, n));
      EXPECT_EQ(h.finish(), siphash13(key_from_hex("000102030405060708090a0b0c0d0e0f"),
                                      std::span(data).first(at + n)))
          << "pieces of " << piece << ", prefix " << at + n;
    }
  }
  EXPECT_EQ(SipHasher13(0, 0).finish(), siphash13(0, 0, {}));
}

// CPython 3.11's own SipHash-1-3 (sys.hash_info.algorithm == "siphash13"):
// hash(bytes) is SipHash-1-3 of the bytes under the process's hash secret.
// PYTHONHASHSEED=0 makes that key all zeros; PYTHONHASHSEED=1 makes it the
// first 16 bytes of CPython's seeded LCG (x = x * 214013 + 2531011, byte
// (x >> 16) & 0xff), 2923be84e16cd6ae529049f1f1bbe9eb. The values are
// hash(m) & (2**64 - 1) printed by python3 of Debian 12.
TEST(SipHash13, CPythonHashVectors) {
  struct Case {
    const char* key;
    std::vector<std::uint8_t> message;
    std::uint64_t want;
  };
  const std::string tovrin = "tovrin";
  const std::vector<std::uint8_t> word(tovrin.begin(), tovrin.end());
  const char* zero = "00000000000000000000000000000000";
  const char* seeded = "2923be84e16cd6ae529049f1f1bbe9eb";
  const Case cases[] = {
      {zero, {0x00}, 0x68a914128e01e473},
      {zero, counting_bytes(8), 0xead411e67ebe2eea},
      {zero, counting_bytes(15), 0xf30eb725bb91c9ea},
      {zero, counting_bytes(64), 0x75e05fd5bbc870c6},
      {zero, word, 0x501c80095f307226},
      {seeded, {0x00}, 0xecd3e5afcecda4b9},
      {seeded, counting_bytes(8), 0xc0b5739e7e28dd01},
      {seeded, counting_bytes(15), 0xfa87985f39e97a53},
      {seeded, counting_bytes(64), 0x7e644b6edc375dc8},
      {seeded, word, 0x78ad682ade207f2a},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(key_from_hex(c.key), c.message), c.want) << c.key << " / " << c.message.size();
  }
  EXPECT_EQ(siphash13(key_from_hex(seeded), std::string_view("tovrin")), 0x78ad682ade207f2aULL);
}

// Outputs of Python's base64.b64encode and base64.urlsafe_b64encode; the
// unpadded forms are the same with the trailing "=" removed.
struct Base64Case {
  const char* hex;
  const char* standard;
  const char* url_safe;
};
const Base64Case kPythonBase64[] = {
    {"", "", ""},
    {"66", "Zg==", "Zg=="},
    {"666f", "Zm8=", "Zm8="},
    {"666f6f", "Zm9v", "Zm9v"},
    {"666f6f62", "Zm9vYg==", "Zm9vYg=="},
    {"666f6f6261", "Zm9vYmE=", "Zm9vYmE="},
    {"666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
    {"fbffbf", "+/+/", "-_-_"},
    {"fffe3e3f00", "//4+PwA=", "__4-PwA="},
    {"68c3a96c6c6f2077c3b6726c6420e29c93", "aMOpbGxvIHfDtnJsZCDinJM=", "aMOpbGxvIHfDtnJsZCDinJM="},
};

std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Base64, MatchesPythonInEveryVariant) {
  for (const auto& c : kPythonBase64) {
    const auto bytes = *hex_decode(c.hex);
    const std::pair<Base64, std::string> forms[] = {
        {Base64::Standard, c.standard},
        {Base64::StandardUnpadded, unpadded(c.standard)},
        {Base64::UrlSafe, c.url_safe},
        {Base64::UrlSafeUnpadded, unpadded(c.url_safe)},
    };
    for (const auto& [variant, text] : forms) {
      EXPECT_EQ(base64_encode(bytes, variant), text) << c.hex;
      std::string quick = "~";
      base64_append_public(quick, bytes, variant);
      EXPECT_EQ(quick, "~" + text) << c.hex;
      auto back = base64_decode(text, variant);
      ASSERT_TRUE(back) << text << ": " << back.error().text();
      EXPECT_EQ(*back, bytes) << text;
    }
  }
  EXPECT_EQ(base64_encode(std::string_view("foo"), Base64::Standard), "Zm9v");
  EXPECT_EQ(*base64_decode_string("Zm9vYmE", Base64::UrlSafeUnpadded), "fooba");
}

// The quick encoder gives the constant-time one's text at every length and
// every byte value, in every variant.
TEST(Base64, QuickEncoderAgreesAtEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    for (Base64 variant : {Base64::Standard, Base64::StandardUnpadded, Base64::UrlSafe, Base64::UrlSafeUnpadded}) {
      std::string quick;
      base64_append_public(quick, bytes, variant);
      EXPECT_EQ(quick, base64_encode(bytes, variant)) << n;
    }
    bytes.push_back(static_cast<std::uint8_t>(n * 167 + 13));
  }
}

// Long inputs go through the encoder's vector path and its paired table: every
// 12-bit value in every position, from starts at any alignment, appended after
// text already in the string, against the constant-time one.
TEST(Base64, QuickEncoderAgreesOnLongInputsAfterExistingText) {
  std::vector<std::uint8_t> bytes;
  for (unsigned v = 0; v < 4096; ++v) {  // each 12-bit value as the high and as the low half
    bytes.push_back(static_cast<std::uint8_t>(v >> 4));
    bytes.push_back(static_cast<std::uint8_t>((v & 15) << 4 | (v >> 8)));
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 65537; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    bytes.push_back(static_cast<std::uint8_t>(x));
  }
  for (const auto& [from, cut] : {std::pair<std::size_t, std::size_t>{0, bytes.size()},
                                   {0, bytes.size() - 1},
                                   {0, bytes.size() - 2},
                                   {1, bytes.size() - 1},
                                   {3, 3 + 29},
                                   {7, 7 + 30}}) {
    const std::span<const std::uint8_t> part(bytes.data() + from, cut - from);
    for (Base64 variant : {Base64::Standard, Base64::StandardUnpadded, Base64::UrlSafe, Base64::UrlSafeUnpadded}) {
      std::string quick = "~before~";
      base64_append_public(quick, part, variant);
      ASSERT_EQ(quick, "~before~" + base64_encode(part, variant)) << from << ".." << cut;
    }
  }
}

TEST(Base64, RefusesAnythingButTheOneForm) {
  struct Case {
    const char* text;
    Base64 variant;
    const char* error;
  };
  const Case cases[] = {
      {"-_-_", Base64::Standard, "invalid base64: the character at offset 0 is outside the alphabet"},
      {"+/+/", Base64::UrlSafe, "invalid base64: the character at offset 0 is outside the alphabet"},
      {"Zm9v\n", Base64::Standard, "invalid base64: the character at offset 4 is outside the alphabet"},
      {" Zm9v", Base64::Standard, "invalid base64: the character at offset 0 is outside the alphabet"},
      {"Zg", Base64::Standard, "invalid base64: wrong padding"},
      {"Zg=", Base64::Standard, "invalid base64: wrong padding"},
      {"Zm9v==", Base64::Standard, "invalid base64: wrong padding"},
      {"Zg===", Base64::Standard, "invalid base64: padding where there should be none, at offset 2"},
      {"Zg==", Base64::StandardUnpadded, "invalid base64: padding where there should be none, at offset 2"},
      {"Zm8=", Base64::UrlSafeUnpadded, "invalid base64: padding where there should be none, at offset 3"},
      {"Zm8=Zm8=", Base64::Standard, "invalid base64: padding where there should be none, at offset 3"},
      {"Z", Base64::StandardUnpadded, "invalid base64: the length is not that of any byte string"},
      {"Zm9vZ===", Base64::Standard, "invalid base64: padding where there should be none, at offset 5"},
      {"Zh==", Base64::Standard, "invalid base64: the last character has bits set past the data"},
      {"Zm9=", Base64::Standard, "invalid base64: the last character has bits set past the data"},
      {"Zh", Base64::UrlSafeUnpadded, "invalid base64: the last character has bits set past the data"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.variant);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(Hex, LowerOutEitherCaseIn) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fabff");
  EXPECT_EQ(hex_encode(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(*hex_decode("007FabFF"), bytes);
  EXPECT_TRUE(hex_decode("")->empty());

  EXPECT_EQ(hex_decode("abc").error().text(), "invalid hex: an odd number of digits");
  EXPECT_EQ(hex_decode("0g").error().text(), "invalid hex: the character at offset 1 is not a hexadecimal digit");
  EXPECT_EQ(hex_decode("00 11").error().text(), "invalid hex: the character at offset 2 is not a hexadecimal digit");
  EXPECT_EQ(hex_decode("0x00").error().text(), "invalid hex: the character at offset 1 is not a hexadecimal digit");

  auto key = hex_decode_array<4>("DEADbeef");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_decode_array<4>("deadbe").error().text(), "expected 8 hexadecimal digits");
}

}  // namespace
}  // namespace tovrin
