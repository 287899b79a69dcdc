// The built-in model list and the checks every list must pass.
#include "network/proto/model_list.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::proto {
namespace {

TEST(ModelList, BuiltInList) {
  const ModelList& list = compiled_model_list();
  EXPECT_EQ(&list, &compiled_model_list());
  EXPECT_EQ(list.version, 2u);
  EXPECT_EQ(list.reference, "MacBook Pro, M5 Max, 128 GB");
  ASSERT_EQ(list.files.size(), 3u);
  const auto& q = list.files[1];
  EXPECT_EQ(q.model, "Qwen3.6-35B-A3B");
  EXPECT_EQ(q.bytes, 22134528992u);
  EXPECT_EQ(q.rates->write_per_s, 87.5);
  ASSERT_TRUE(q.vision);
  EXPECT_EQ(q.vision->bytes, 902822624u);
  EXPECT_FALSE(list.files[0].vision);
  EXPECT_EQ(list.files[2].rates->cached_ms, 0.02);
  EXPECT_EQ(list.files[2].measured, "bench/results/2026-10-24-mac-m5max-128g-solo-qwen_qwen3-8b-gguf_q4_k_m.csv");
  for (const auto& f : list.files) EXPECT_FALSE(f.rates_of);
  EXPECT_TRUE(compiled_model_list_text().starts_with("{\n  \"about\": \"tovrin's list of model files"));
}

std::string file_json(const std::string& sha, const std::string& extra, const std::string& model = "m",
                      const std::string& name = "f.gguf") {
  return R"({"model":")" + model + R"(","file":")" + name + R"(","from":"o/r","sha256":")" + sha +
         R"(","bytes":1)" + extra + "}";
}

std::string list_json(const std::vector<std::string>& files) {
  std::string out = R"({"version":2,"reference":"r","files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i];
  return out + "]}";
}

TEST(ModelList, Checks) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string rates = R"(,"rates":{"read_per_s":1,"write_per_s":2,"cached_ms":0})";
  struct Case {
    std::vector<std::string> files;
    std::string error;  // empty: accepted
  };
  const std::string both = "g.gguf: it needs rates of its own or another file's, not both";
  const std::string other = "g.gguf: it takes the rates of a file of another model, or of one with none";
  const Case cases[] = {
      {{file_json(a, rates)}, ""},
      {{file_json(a, rates + R"(,"vision":null)")}, ""},
      {{file_json(std::string(63, 'a') + "A", rates)}, "f.gguf: its SHA-256 isn't 64 lower-case hex digits"},
      {{file_json(a, rates), file_json(a, rates, "m", "g.gguf")}, "g.gguf: listed twice"},
      {{file_json(a, rates + R"(,"vision":{"file":"v","sha256":"x","bytes":1})")},
       "f.gguf: its vision file's SHA-256 isn't hex"},
      {{file_json(a, rates), file_json(b, rates + R"(,"rates_of":")" + a + "\"", "m", "g.gguf")}, both},
      {{file_json(a, rates), file_json(b, "", "m", "g.gguf")}, both},
      {{file_json(a, rates), file_json(b, R"(,"rates":{"read_per_s":1,"write_per_s":0,"cached_ms":0})", "m", "g.gguf")},
       both},
      {{file_json(a, rates), file_json(b, R"(,"rates_of":")" + a + "\"", "m", "g.gguf")}, ""},
      {{file_json(a, rates), file_json(b, R"(,"rates_of":")" + a + "\"", "other", "g.gguf")}, other},
      {{file_json(a, rates), file_json(b, R"(,"rates_of":")" + c + "\"", "m", "g.gguf")}, other},
  };
  for (const auto& tc : cases) {
    auto r = model_list_parse(list_json(tc.files));
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << tc.error;
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
  // A rates_of pointing at a file that itself has only rates_of.
  auto chained = model_list_parse(list_json({file_json(a, rates), file_json(c, R"(,"rates_of":")" + a + "\"", "m", "h.gguf"),
                                             file_json(b, R"(,"rates_of":")" + c + "\"", "m", "g.gguf")}));
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().text(), other);

  auto bad = model_list_parse(R"({"version":2,"files":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a list of model files: missing field `reference`");
}

}  // namespace
}  // namespace tovrin::proto
