#include "cli/app/local_models/gguf.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "cli/app/local_models/test_gguf.hpp"
#include "testing/run.hpp"

namespace tovrin::app::local_models {
namespace {

namespace fs = std::filesystem;
using test::GgufWriter;

fs::path write_bytes(const testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  return dir.write(name, bytes);
}

// Every pair of the file, stopping at the first that fails; the bool says
// whether the walk ended on a failure before `pair_count`.
std::pair<std::vector<GgufPair>, bool> walk(const fs::path& file) {
  auto reader = gguf_open(file);
  EXPECT_TRUE(reader.has_value());
  std::vector<GgufPair> pairs;
  if (!reader) return {pairs, true};
  for (std::uint64_t i = 0; i < reader->pair_count; ++i) {
    auto pair = gguf_read_pair(*reader);
    if (!pair) return {pairs, true};
    pairs.push_back(std::move(*pair));
  }
  return {pairs, false};
}

TEST(Gguf, HeadersAcceptOnlyVersionsTwoAndThreeAndCapThePairCount) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    bool magic;
    bool opens;
    std::uint64_t pairs;
  };
  const std::string v3 = GgufWriter(3).u32("a", 1).bytes();
  const std::vector<Case> cases = {
      {"v3", v3, true, true, 1},
      {"v2", GgufWriter(2).u32("a", 1).bytes(), true, true, 1},
      {"v1", GgufWriter(1).u32("a", 1).bytes(), true, false, 0},
      {"v4", GgufWriter(4).u32("a", 1).bytes(), true, false, 0},
      {"magic only", "GGUF", true, false, 0},
      {"three bytes", "GGU", false, false, 0},
      {"wrong magic", "GGUG" + v3.substr(4), false, false, 0},
      {"cut after the version", v3.substr(0, 8), true, false, 0},
      {"cut inside the pair count", v3.substr(0, 20), true, false, 0},
      {"five million pairs", GgufWriter().declare_pairs(5'000'000).bytes(), true, true, 1'048'576},
      {"no pairs", GgufWriter().bytes(), true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write_bytes(dir, "f.gguf", c.bytes);
    EXPECT_EQ(is_gguf_file(file), c.magic);
    auto reader = gguf_open(file);
    ASSERT_EQ(reader.has_value(), c.opens);
    if (reader) {
      EXPECT_EQ(reader->pair_count, c.pairs);
      EXPECT_EQ(reader->file_bytes, c.bytes.size());
    }
  }
  EXPECT_FALSE(is_gguf_file(dir.path() / "missing.gguf"));
  EXPECT_FALSE(gguf_open(dir.path() / "missing.gguf"));
  EXPECT_FALSE(is_gguf_file(dir.path()));
}

TEST(Gguf, ValuesAreWidenedKeptOrSkippedAndTheWalkGoesOnAfterThem) {
  testing::TempDir dir;
  std::vector<std::uint32_t> list4096(4096), list4097(4097);
  for (std::uint32_t i = 0; i < 4097; ++i) {
    list4097[i] = i;
    if (i < 4096) list4096[i] = i;
  }
  GgufWriter w;
  w.i32("minus one", -1)
      .str("long", std::string(70'000, 'x'))
      .u32("after long", 7)
      .u32_array("list", list4096)
      .u32_array("too long", list4097)
      .str_array("words", {"a", "bc", std::string(100'000, 'y')})
      .f32("float", 1.0f)
      .f64("double")
      .u8("byte", 200)
      .boolean("yes", true)
      .u64("big", 0xfedcba9876543210ull)
      .str("bad utf8", "a\xff")
      .u32("last", 9);
  auto [pairs, failed] = walk(w.write(dir.path() / "m.gguf"));
  EXPECT_FALSE(failed);
  ASSERT_EQ(pairs.size(), 13u);
  using K = GgufValue::Kind;
  EXPECT_EQ(pairs[0].value.kind, K::Integer);
  EXPECT_EQ(pairs[0].value.integer, 4'294'967'295u);
  EXPECT_EQ(pairs[1].value.kind, K::Text);
  EXPECT_EQ(pairs[1].value.text, "");
  EXPECT_EQ(pairs[2].key, "after long");
  EXPECT_EQ(pairs[2].value.integer, 7u);
  EXPECT_EQ(pairs[3].value.kind, K::IntegerList);
  ASSERT_EQ(pairs[3].value.list.size(), 4096u);
  EXPECT_EQ(pairs[3].value.list[4095], 4095u);
  EXPECT_EQ(pairs[4].value.kind, K::Skipped);
  EXPECT_EQ(pairs[5].value.kind, K::Skipped);
  EXPECT_EQ(pairs[6].value.kind, K::Skipped);
  EXPECT_EQ(pairs[7].value.kind, K::Skipped);
  EXPECT_EQ(pairs[8].value.integer, 200u);
  EXPECT_EQ(pairs[9].value.integer, 1u);
  EXPECT_EQ(pairs[10].value.integer, 0xfedcba9876543210ull);
  EXPECT_EQ(pairs[11].value.text, "a\xEF\xBF\xBD");
  EXPECT_EQ(pairs[12].key, "last");
  EXPECT_EQ(pairs[12].value.integer, 9u);
}

// Each file holds one good pair, then a damaged one: the walk keeps the first
// and ends on the second at once, whatever the damaged pair declares.
TEST(Gguf, DamagedOrHostilePairsEndTheWalkWithoutReadingTheirDeclaredSizes) {
  testing::TempDir dir;
  const auto good = [] { return GgufWriter().declare_pairs(3).u32("good", 1); };
  struct Case {
    std::string name;
    GgufWriter writer;
  };
  std::vector<Case> cases;
  cases.push_back({"array of arrays", good().array_header("nested", 9, 1).raw_u32(4).raw_u64(1).raw_u32(5)});
  cases.push_back({"unknown type", good().key_and_type("t13", 13).raw_u32(5)});
  cases.push_back({"unknown element type", good().array_header("e13", 13, 1).raw_u32(5)});
  cases.push_back({"string of 2^63 bytes", good().key_and_type("s", 8).raw_u64(1ull << 63).raw("abc")});
  cases.push_back({"string longer than the file", good().key_and_type("s", 8).raw_u64(60'000).raw("0123456789")});
  cases.push_back({"key of 2^64-1 bytes", good().raw_u64(~0ull).raw("k")});
  cases.push_back({"float array whose size passes 64 bits", good().array_header("f", 6, 1ull << 62)});
  cases.push_back({"integer array past the end", good().array_header("i", 4, 1ull << 40).raw_u32(1)});
  cases.push_back({"short integer array", good().array_header("i", 4, 4000).raw_u32(1).raw_u32(2)});
  cases.push_back({"string array of 2^60", good().array_header("w", 8, 1ull << 60).raw_u64(0).raw_u64(0)});
  cases.push_back({"cut integer", good().key_and_type("u", 10).raw("abc")});
  cases.push_back({"cut type", good().raw_u64(1).raw("k").raw("\x04")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pairs, failed] = walk(c.writer.write(dir.path() / "h.gguf"));
    EXPECT_TRUE(failed);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].key, "good");
  }
}

// A file still being written when it was opened: the bytes that arrive after
// the open are read, whether a string takes them or skips past them.
TEST(Gguf, ReadsAndSkipsReachBytesWrittenAfterTheOpen) {
  testing::TempDir dir;
  const std::string long_text(70'000, 'x');
  const std::string whole = GgufWriter().str("short", "written later").str("long", long_text).u32("after", 7).bytes();
  for (const std::string key : {"short", "long"}) {
    SCOPED_TRACE(key);
    // Cut inside the value of `key`: the header, and the key, type and length.
    const std::size_t cut = whole.find(key == "short" ? "written later" : long_text) + 3;
    const fs::path file = write_bytes(dir, "growing.gguf", whole.substr(0, cut));
    auto reader = gguf_open(file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->file_bytes, cut);
    {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << whole.substr(cut);
    }
    std::vector<GgufPair> pairs;
    for (std::uint64_t i = 0; i < reader->pair_count; ++i) {
      auto pair = gguf_read_pair(*reader);
      ASSERT_TRUE(pair) << "pair " << i;
      pairs.push_back(std::move(*pair));
    }
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].value.text, "written later");
    EXPECT_EQ(pairs[1].value.text, "");
    EXPECT_EQ(pairs[2].value.integer, 7u);
  }
}

TEST(Gguf, ProjectorTestReadsTheFirst64Pairs) {
  testing::TempDir dir;
  GgufWriter late;
  for (int i = 0; i < 64; ++i) late.u32("k" + std::to_string(i), 1);
  late.str("general.architecture", "clip");
  struct Case {
    std::string name;
    GgufWriter writer;
    bool projector;
  };
  const std::vector<Case> cases = {
      {"clip without the encoder key", GgufWriter().str("general.architecture", "clip"), true},
      {"clip with an encoder", GgufWriter::projector(), true},
      {"clip with the encoder off", GgufWriter().str("general.architecture", "clip").u8("clip.has_vision_encoder", 0),
       false},
      {"a model", GgufWriter().str("general.architecture", "llama"), false},
      {"architecture not text", GgufWriter().u32("general.architecture", 1), false},
      {"architecture after the 64th pair", late, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gguf_is_vision_projector(c.writer.write(dir.path() / "p.gguf")), c.projector);
  }
  EXPECT_FALSE(gguf_is_vision_projector(dir.path() / "none.gguf"));
}

TEST(Gguf, VisionFilesArePairedByBaseNameAndPrecision) {
  const GgufWriter model = GgufWriter::model("llama", 2, 2, 2, 8, 8192);
  struct Case {
    std::string name;
    std::string model;
    std::vector<std::string> projectors;
    std::vector<std::string> others;  // .gguf files that are not projectors
    std::optional<std::string> vision;
  };
  const std::vector<Case> cases = {
      {"best precision of one file", "model-Q4_K_M.gguf", {"mmproj-model-f16.gguf", "mmproj-model-bf16.gguf"}, {},
       "mmproj-model-bf16.gguf"},
      {"two unrelated projectors", "model-Q4_K_M.gguf", {"mmproj-a-f16.gguf", "mmproj-b-f16.gguf"}, {}, std::nullopt},
      {"one unrelated projector", "model-Q4_K_M.gguf", {"mmproj-other-f16.gguf"}, {}, "mmproj-other-f16.gguf"},
      {"the name decides", "Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf",
       {"mmproj-Qwen2.5-VL-7B-Instruct-f16.gguf", "mmproj-gemma-f32.gguf"}, {},
       "mmproj-Qwen2.5-VL-7B-Instruct-f16.gguf"},
      {"UD quantization dropped", "gemma-3-4b-it-UD-Q4_K_XL.gguf",
       {"mmproj-gemma-3-4b-it-F32.gguf", "mmproj-gemma-3-4b-it-F16.gguf", "mmproj-qwen-bf16.gguf"}, {},
       "mmproj-gemma-3-4b-it-F16.gguf"},
      {"a precision missing", "model-Q4_K_M.gguf", {"mmproj-model-f16.gguf", "mmproj-model.gguf"}, {}, std::nullopt},
      {"not a projector", "model-Q4_K_M.gguf", {}, {"mmproj-model-f16.gguf"}, std::nullopt},
      {"never itself", "mmproj-model-f16.gguf", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path model_path = model.write(dir.path() / c.model);
    if (c.name == "never itself") GgufWriter::projector().write(model_path);
    for (const auto& p : c.projectors) GgufWriter::projector().write(dir.path() / p);
    for (const auto& o : c.others) model.write(dir.path() / o);
    auto found = find_vision_file(model_path);
    if (c.vision)
      EXPECT_EQ(found, dir.path() / *c.vision);
    else
      EXPECT_EQ(found, std::nullopt);
  }
}

TEST(Gguf, CacheBlobsLookForTheirVisionFileInTheSnapshotThatNamesThem) {
  testing::TempDir dir;
  const fs::path repo = dir.path() / "models--o--r";
  const fs::path blob = GgufWriter::model("llama", 2, 2, 2, 8, 8192).write(repo / "blobs" / "aaaa");
  const fs::path proj_blob = GgufWriter::projector().write(repo / "blobs" / "bbbb");
  fs::create_directories(repo / "snapshots" / "rev");
  fs::create_symlink("../../blobs/aaaa", repo / "snapshots" / "rev" / "model-Q4_K_M.gguf");
  fs::create_symlink("../../blobs/bbbb", repo / "snapshots" / "rev" / "mmproj-model-f16.gguf");
  EXPECT_EQ(find_vision_file(blob), repo / "snapshots" / "rev" / "mmproj-model-f16.gguf");

  auto checked = vision_file_check(blob, std::nullopt);
  ASSERT_TRUE(checked.has_value());
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->path, fs::canonical(proj_blob));
  EXPECT_EQ((*checked)->name, "mmproj-model-f16.gguf");

  // Several revisions link to the blob: the revision first by path names it,
  // whatever order the folder lists them in, and only its vision file counts.
  const fs::path many = dir.path() / "models--o--many";
  const fs::path shared = GgufWriter::model("llama", 2, 2, 2, 8, 8192).write(many / "blobs" / "cccc");
  GgufWriter::projector().write(many / "blobs" / "dddd");
  for (const char* rev : {"b7", "f3", "a1", "c9", "e2", "d5", "h4", "g8", "k6", "j0", "m2", "l7"}) {
    fs::create_directories(many / "snapshots" / rev);
    fs::create_symlink("../../blobs/cccc", many / "snapshots" / rev / "model-Q4_K_M.gguf");
  }
  fs::create_symlink("../../blobs/dddd", many / "snapshots" / "a1" / "mmproj-model-f16.gguf");
  EXPECT_EQ(find_vision_file(shared), many / "snapshots" / "a1" / "mmproj-model-f16.gguf");
}

TEST(Gguf, ANamedVisionFileIsCheckedWithThePersonsPath) {
  testing::TempDir dir;
  const fs::path model = GgufWriter::model("llama", 2, 2, 2, 8, 8192).write(dir.path() / "m.gguf");
  const fs::path projector = GgufWriter::projector().write(dir.path() / "real" / "p.gguf");
  fs::create_symlink(projector, dir.path() / "link.gguf");

  auto missing = vision_file_check(model, dir.path() / "nope.gguf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "the vision file " + (dir.path() / "nope.gguf").string() + " isn't there");
  EXPECT_EQ(missing.error().os_errno(), ENOENT);

  auto not_vision = vision_file_check(model, model);
  ASSERT_FALSE(not_vision.has_value());
  EXPECT_EQ(not_vision.error().message(),
            model.string() +
                " isn't a model's vision file: --vision takes an mmproj GGUF file, as the model's own repository "
                "gives one");

  auto linked = vision_file_check(model, dir.path() / "link.gguf");
  ASSERT_TRUE(linked.has_value() && linked->has_value());
  EXPECT_EQ((*linked)->path, fs::canonical(projector));
  EXPECT_EQ((*linked)->name, "link.gguf");

  auto none = vision_file_check(model, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tovrin::app::local_models
