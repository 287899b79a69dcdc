// The chunk tree against the strict parse and the compact writer: every text
// it takes must come out as the document's path writes it, and it must never
// take a text the strict parse refuses.
#include "cli/app/proxy/chunk_tree.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"
#include "testing/bytes_shown.hpp"

namespace tovrin::app::proxy {
namespace {

using tovrin::testing::bytes_shown;

/// Whether the tree took `text`; when it did, its writing must be the
/// document's.
bool taken_as_document(ChunkTree& tree, std::string_view text) {
  if (!tree.read(text)) return false;
  std::string mine;
  tree.write(mine);
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed) << "taken, though the strict parse refuses it: " << bytes_shown(text);
  if (parsed) {
    EXPECT_EQ(mine, json::dump_compact(*parsed)) << bytes_shown(text);
  }
  return true;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ChunkTree, WritesWhatItTakesAsTheDocumentWould) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      // Chunks as engines and OpenAI-compatible servers write them.
      {R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":"Hello"}}],"created":1735480000,)"
       R"("id":"chatcmpl-abc","model":"m","system_fingerprint":"b1-x","object":"chat.completion.chunk"})",
       true},
      {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,)"
       R"("delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}]})",
       true},
      {R"({"id":"x","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})", true},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
       R"("function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]}}]})",
       true},
      {R"({"choices":[{"delta":{"reasoning_content":"line\nnext\ttab"},"index":0}],"timings":{"per_s":41.5}})", false},
      // Escapes, decoded and written again as the writer escapes them.
      {R"("\u0000\u0001\u001f\u0008\u000c\b\f\n\r\t\"\\\/")", true},
      {R"("\u007f\u0080\u00e9\u2028\u2029\uFFFF\u2039x\u203a")", true},
      {R"(["\ud83d\ude00","\uD83D\uDE00","a\/b"])", true},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\ud83d\n")", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {"\"\\", false},
      // Raw text: whole UTF-8 goes through, 0x7F too; broken UTF-8 and controls don't.
      {"\"é—€😀\x7f\"", true},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xe2\x80\"", false},
      {"\"a\tb\"", false},
      {"{\"a\":\"\0\"}"s, false},
      // Containers.
      {"[[[]],[{}],[[1,[2,[3]]]]]", true},
      {"{}", true},
      {"[]", true},
      {R"("")", true},
      {R"({"":""})", true},
      {R"({"b":1,"a":2,"B":3,"é":4,"aa":5,"":6,"\u00e8":7,"a\u0000":8})", true},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" :\t{ } ,\"c\":[ ]}\r\n ", true},
      {nested(ChunkTree::kDepth), true},
      {nested(ChunkTree::kDepth + 1), false},
      // Numbers: integers only, as the document holds them.
      {"[0,-0,7,-7,9223372036854775807,-9223372036854775808,18446744073709551615]", true},
      {"-9223372036854775809", false},
      {"18446744073709551616", false},
      {"1.5", false},
      {"1e5", false},
      {"1E+2", false},
      {"-0.0", false},
      {"-", false},
      {"01", false},
      {"-01", false},
      {"+1", false},
      {".5", false},
      // Repeated keys, also written differently.
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"({"x":{"b":1,"c":2,"b":3}})", false},
      // Literals and what isn't JSON.
      {"[true,false,null]", true},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {"\xef\xbb\xbf{}", false},
      {"{} {}", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"", false},
      {" ", false},
      {"[", false},
      {"\"abc", false},
      {"{\"a\":1}}", false},
  };
  ChunkTree tree;  // one tree for every case: nothing of a text stays for the next
  for (const Case& c : cases) EXPECT_EQ(taken_as_document(tree, c.text), c.taken) << bytes_shown(c.text);
}

// Random JSON-like texts: values with white space, every kind of escape,
// surrogates whole and broken, raw UTF-8 whole and broken, integers at their
// edges, floats, keys from a small set (so some repeat), and a share with a
// byte changed, taken out or put in.
class RandomChunks {
 public:
  explicit RandomChunks(std::uint32_t seed) : random_(seed) {}

  std::string text() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    if (pick(5) == 0) mutate(out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <class T, std::size_t N>
  const T& one(const T (&items)[N]) {
    return items[pick(N)];
  }

  void space(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "\t", "\r\n", "  "};
    out += one(kSpaces);
  }

  void value(std::string& out, int depth) {
    switch (depth > 4 ? 2 + pick(4) : pick(6)) {
      case 0: container(out, depth, true); break;
      case 1: container(out, depth, false); break;
      case 2: string(out, pick(3) == 0 ? 0 : 1 + pick(12)); break;
      case 3: number(out); break;
      case 4: {
        static const char* const kWords[] = {"true", "false", "null"};
        out += one(kWords);
        break;
      }
      default: string(out, 1 + pick(4));
    }
  }

  void container(std::string& out, int depth, bool object) {
    static const char* const kKeys[] = {"id", "choices", "delta", "content", "index", "a", "b", "é", "", "A"};
    out += object ? '{' : '[';
    const std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      if (object) {
        if (pick(8) == 0) string(out, 2);
        else out.append("\"").append(one(kKeys)).append("\"");
        space(out);
        out += ':';
        space(out);
      }
      value(out, depth + 1);
      space(out);
    }
    out += object ? '}' : ']';
  }

  void string(std::string& out, std::size_t pieces) {
    static const char* const kPieces[] = {
        "a", "Hello ", "x y", "\\n", "\\t", "\\r", "\\b", "\\f", "\\\"", "\\\\", "\\/", "\\u0000", "\\u001f",
        "\\u0041", "\\u00e9", "\\u2028", "\\u2039", "\\uFFFD", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\\ud800",
        "\\udc00", "é", "—", "‹", "›", "😀", "\x7f", "\xc3", "\xe2\x80", "\xff", "\xed\xa0\x80", "\t", "\\q",
    };
    out += '"';
    for (std::size_t i = 0; i < pieces; ++i) out += pick(3) == 0 ? one(kPieces) : "text";
    out += '"';
  }

  void number(std::string& out) {
    static const char* const kEdges[] = {"0",    "-0",   "9223372036854775807", "-9223372036854775808",
                                         "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                                         "1.5",  "-2e3", "1E2",  "0.0",  "00", "-"};
    if (pick(3) == 0) {
      out += one(kEdges);
      return;
    }
    const auto n = static_cast<std::int64_t>(random_()) - static_cast<std::int64_t>(random_());
    out += std::to_string(pick(2) == 0 ? n : n % 1000);
  }

  void mutate(std::string& text) {
    static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '1', 'u', '\0', '\x80', '\xe2'};
    const std::size_t at = text.empty() ? 0 : pick(text.size());
    switch (pick(3)) {
      case 0: if (!text.empty()) text[at] = one(kBytes); break;
      case 1: if (!text.empty()) text.erase(at, 1); break;
      default: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), one(kBytes));
    }
  }

  std::mt19937 random_;
};

TEST(ChunkTree, ARandomCorpusComesOutAsTheDocumentWould) {
  RandomChunks chunks(20261229);
  ChunkTree tree;
  std::size_t taken = 0;
  constexpr std::size_t kTexts = 20000;
  for (std::size_t i = 0; i < kTexts; ++i) taken += taken_as_document(tree, chunks.text());
  // Enough of the corpus goes through the tree for the comparison to mean something.
  EXPECT_GT(taken, kTexts / 5);
  EXPECT_LT(taken, kTexts);
}

TEST(ChunkTree, StringsAreWrittenAsTheWriterWritesThem) {
  std::mt19937 random(7);
  static const char* const kPieces[] = {"a", "\"", "\\", "/", "\x7f", "é", "—", "😀", "\xff", "\xc3", "\xe2\x80",
                                        "\xed\xa0\x80", "\xf0\x9f", "\xc0\xaf", "z"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const std::size_t n = random() % 8;
    for (std::size_t k = 0; k < n; ++k) {
      if (random() % 3 == 0) text += static_cast<char>(random() % 0x21);  // the controls and the blank
      else text += kPieces[random() % std::size(kPieces)];
    }
    std::string mine;
    write_chunk_string(text, mine);
    EXPECT_EQ(mine, json::dump_compact(json::Json(text))) << bytes_shown(text);
  }
}

TEST(ChunkTree, FieldsAreFoundDecodedAndReplacedTextsWritten) {
  ChunkTree tree;
  ASSERT_TRUE(tree.read(R"({"\u0069d":"a\u00e9","n":[0,-0,-3,18446744073709551615,"7"],"c":{"t":"x\ny"}})"));
  const auto root = ChunkTree::root();
  const auto id = tree.member(root, "id");
  ASSERT_NE(id, ChunkTree::kNone);
  EXPECT_EQ(tree.text(id), "aé");
  EXPECT_EQ(tree.member(root, "missing"), ChunkTree::kNone);
  EXPECT_EQ(tree.member(tree.member(root, "n"), "0"), ChunkTree::kNone);  // an array has no members
  EXPECT_EQ(tree.text(tree.member(tree.member(root, "c"), "t")), "x\ny");

  const auto n = tree.member(root, "n");
  ASSERT_EQ(tree.items(n), 5u);
  EXPECT_EQ(tree.items(id), 0u);
  const std::optional<std::uint64_t> want[] = {0, 0, std::nullopt, UINT64_MAX};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tree.unsigned_value(tree.item(n, i)), want[i]) << i;
  EXPECT_EQ(tree.kind(tree.item(n, 4)), ChunkTree::Kind::string);

  tree.replace(id, "\"new\"\n");
  tree.replace(tree.member(tree.member(root, "c"), "t"), "bad \xff byte");
  std::string out;
  tree.write(out);
  EXPECT_EQ(out, R"({"c":{"t":"bad )" "\xef\xbf\xbd" R"( byte"},"id":"\"new\"\n","n":[0,0,-3,18446744073709551615,"7"]})");
}

}  // namespace
}  // namespace tovrin::app::proxy
