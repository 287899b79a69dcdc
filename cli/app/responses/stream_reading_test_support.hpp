// Test support for the dialects' stream readers: a body read whole, cut in two
// at every position (with a silent gap between pieces), and byte by byte must
// give the same events and the same answer every way.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/agent/model.hpp"

namespace tovrin::app::testing_support {

template <class Reader>
struct StreamRead {
  std::decay_t<decltype(std::declval<Reader&>().stream())> stream;
  std::vector<agent::StepEvent> events;
};

template <class Reader>
StreamRead<Reader> read_in_chunks(std::string_view body, const std::vector<std::size_t>& cuts) {
  StreamRead<Reader> r;
  auto sink = std::make_shared<const agent::StepEventSink>([&](const agent::StepEvent& e) { r.events.push_back(e); });
  Reader reader;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    reader.feed(body.substr(at, cut - at), sink.get());
    reader.feed("", sink.get());  // a silent gap
    at = cut;
  }
  reader.feed(body.substr(at), sink.get());
  reader.finish(sink.get());
  r.stream = reader.stream();
  return r;
}

/// `finish` turns a read stream into the dialect's answer (an expected value).
template <class Reader, class Finish>
StreamRead<Reader> read_every_way(std::string_view body, Finish finish) {
  StreamRead<Reader> whole = read_in_chunks<Reader>(body, {});
  const auto answer = finish(whole.stream);
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    StreamRead<Reader> r = read_in_chunks<Reader>(body, {cut});
    EXPECT_EQ(r.events, whole.events) << "cut at " << cut;
    const auto a = finish(r.stream);
    EXPECT_EQ(a.has_value(), answer.has_value()) << "cut at " << cut;
    if (a && answer) {
      EXPECT_EQ(a->text, answer->text);
      EXPECT_EQ(a->calls.size(), answer->calls.size());
    }
  }
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(read_in_chunks<Reader>(body, bytes).events, whole.events);
  return whole;
}

}  // namespace tovrin::app::testing_support
