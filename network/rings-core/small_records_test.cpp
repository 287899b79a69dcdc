// The run-file card keys and the spoken record's bytes.
#include "network/rings-core/small_records.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::rings {
namespace {

using json::Json;

TEST(RunFileCard, KeysInByteOrder) {
  DependencyChange plain{"left-pad", std::nullopt, "1.0.0", std::nullopt};
  EXPECT_EQ(json::dump_compact(dependency_change_json(plain)), R"({"name":"left-pad","now":"1.0.0","was":null})");
  DependencyChange look{"reqeusts", "1", "2", Lookalike{"pypi", "reqeusts", "requests", "letters"}};
  EXPECT_EQ(json::dump_compact(dependency_change_json(look)),
            R"({"lookalike":{"how":"letters","name":"reqeusts","popular":"requests","registry":"pypi"},"name":"reqeusts","now":"2","was":"1"})");
  EXPECT_EQ(json::dump_compact(card_line_json({'+', std::nullopt, "x"})), R"({"kind":"+","number":null,"text":"x"})");
  RunFileCard card;
  card.path = "package.json";
  card.lines.push_back({'-', 3, "old"});
  EXPECT_EQ(json::dump_compact(run_file_card_json(card)),
            R"({"deps":[],"how":"","keys":[],"lines":[{"kind":"-","number":3,"text":"old"}],"never":null,"path":"package.json","runs":"","unseen":false})");
}

TEST(SpokenRecord, BytesAndStrictReading) {
  SpokenRecord r;
  r.text = "ab";
  r.bytes = {1, 2, 3};
  r.number = 0x0102;
  Bytes out;
  spoken_record_write(r, out);
  EXPECT_EQ(out.size(), 16 + 4 + 2 + 32 + 32 + 4 + 3 + 16 + 8u);
  EXPECT_EQ(out[16], 2);
  EXPECT_EQ(out[out.size() - 8], 2);
  auto back = canonical_decode_spoken(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, r.bytes);
  out.push_back(0);
  EXPECT_EQ(canonical_decode_spoken(out).error(), DecodeRefusal::unreadable);
  out.resize(out.size() - 2);
  EXPECT_EQ(canonical_decode_spoken(out).error(), DecodeRefusal::unreadable);
}

}  // namespace
}  // namespace tovrin::rings
