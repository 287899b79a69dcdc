// The event-stream reader against hand-written streams, split at every byte position.
#include "base/sse.hpp"

#include <gtest/gtest.h>

namespace tovrin::sse {

void PrintTo(const Event& e, std::ostream* os) {
  *os << "Event{name=" << ::testing::PrintToString(e.name) << ", data=" << ::testing::PrintToString(e.data)
      << ", id=" << (e.id ? ::testing::PrintToString(*e.id) : "none") << "}";
}
void PrintTo(const Comment& c, std::ostream* os) { *os << "Comment{" << ::testing::PrintToString(c.text) << "}"; }

namespace {

std::vector<Item> read_in_pieces(std::string_view stream, const std::vector<size_t>& cuts) {
  Reader r;
  std::vector<Item> out;
  size_t from = 0;
  auto take = [&](std::vector<Item> items) {
    for (auto& i : items) out.push_back(std::move(i));
  };
  for (size_t cut : cuts) {
    take(r.feed(stream.substr(from, cut - from)));
    from = cut;
  }
  take(r.feed(stream.substr(from)));
  take(r.finish());
  return out;
}

Item ev(std::string name, std::string data, std::optional<std::string> id = std::nullopt) {
  return Event{std::move(name), std::move(data), std::move(id)};
}
Item note(std::string text) { return Comment{std::move(text)}; }

struct Case {
  const char* what;
  std::string stream;
  std::vector<Item> want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"LF lines", "event: a\ndata: one\n\ndata: two\n\n", {ev("a", "one"), ev("", "two")}},
      {"CRLF lines", "event: a\r\ndata: one\r\n\r\ndata: two\r\n\r\n", {ev("a", "one"), ev("", "two")}},
      {"lone CR lines", "event: a\rdata: one\r\rdata: two\r\r", {ev("a", "one"), ev("", "two")}},
      {"mixed line ends", "data: x\r\n\rdata: y\n\r\n", {ev("", "x"), ev("", "y")}},
      {"data lines joined", "data: a\ndata:b\ndata:  c\n\n", {ev("", "a\nb\n c")}},
      {"empty data line", "data\n\ndata:\ndata:\n\n", {ev("", ""), ev("", "\n")}},
      {"comments in order", ": tovrin-hold 5\ndata: x\n:no space\n\n", {note("tovrin-hold 5"), note("no space"), ev("", "x")}},
      {"id and unknown fields", "id: 7\nretry: 10\nfoo: bar\ndata: x\n\ndata: y\n\n", {ev("", "x", "7"), ev("", "y")}},
      {"event without data is dropped", "event: ping\n\ndata: x\n\n", {ev("", "x")}},
      {"value keeps colons", "data: {\"a\":1}\n\n", {ev("", "{\"a\":1}")}},
      {"last line without newline", "data: a\n\ndata: [DONE]", {ev("", "a"), ev("", "[DONE]")}},
      {"last event without blank line", "event: end\ndata: z\r\n", {ev("end", "z")}},
      {"blank lines alone", "\n\r\n\r\r\n", {}},
      {"utf-8 passes through", "data: h\xc3\xa9llo\n\n", {ev("", "h\xc3\xa9llo")}},
  };
  return all;
}

TEST(SseReader, WholeStreamGivesEvents) {
  for (const auto& c : cases()) EXPECT_EQ(read_in_pieces(c.stream, {}), c.want) << c.what;
}

TEST(SseReader, EverySplitPointGivesTheSameEvents) {
  for (const auto& c : cases())
    for (size_t cut = 0; cut <= c.stream.size(); ++cut)
      EXPECT_EQ(read_in_pieces(c.stream, {cut}), c.want) << c.what << " cut at " << cut;
}

TEST(SseReader, EveryPairOfSplitPointsGivesTheSameEvents) {
  for (const auto& c : cases())
    for (size_t a = 0; a <= c.stream.size(); ++a)
      for (size_t b = a; b <= c.stream.size(); ++b)
        EXPECT_EQ(read_in_pieces(c.stream, {a, b}), c.want) << c.what << " cuts " << a << "," << b;
}

TEST(SseReader, EventsComeOutAsSoonAsTheirBlankLineArrives) {
  Reader r;
  EXPECT_TRUE(r.feed("data: a\n").empty());
  EXPECT_EQ(r.feed("\n"), (std::vector<Item>{ev("", "a")}));
  // A CR at a chunk's end already ends the line; the LF that follows is not a blank line.
  EXPECT_TRUE(r.feed("data: b\r").empty());
  EXPECT_TRUE(r.feed("\n").empty());
  EXPECT_EQ(r.feed("\r\n"), (std::vector<Item>{ev("", "b")}));
  EXPECT_TRUE(r.finish().empty());
}

TEST(SseReader, LongLineAcrossManyChunks) {
  std::string big(100000, 'x');
  Reader r;
  std::vector<Item> out;
  std::string stream = "data: " + big + "\n\n";
  for (size_t i = 0; i < stream.size(); i += 4096)
    for (auto& item : r.feed(std::string_view(stream).substr(i, 4096))) out.push_back(item);
  EXPECT_EQ(out, (std::vector<Item>{ev("", big)}));
}

TEST(SseFormat, EventsReadBackThroughTheReader) {
  std::string stream = format_event("delta", "line one\nline two\r\nthree") +
                       format_comment("tovrin-note a\nb") + format_event("", "") +
                       format_event("x\ny", "{}", std::string_view("4\r2"));
  EXPECT_EQ(format_event("a", "b"), "event: a\ndata: b\n\n");
  EXPECT_EQ(format_comment("keep"), ": keep\n");
  EXPECT_EQ(read_in_pieces(stream, {}),
            (std::vector<Item>{ev("delta", "line one\nline two\nthree"), note("tovrin-note a"),
                               note("b"), ev("", ""), ev("xy", "{}", "42")}));
}

}  // namespace
}  // namespace tovrin::sse
