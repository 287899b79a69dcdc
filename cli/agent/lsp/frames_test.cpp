// Reading a language server's output: what is a message, and the reason for
// everything that isn't.
#include <gtest/gtest.h>

#include "base/jsonrpc/message.hpp"
#include "cli/agent/lsp/wire.hpp"

namespace tovrin::agent::lsp {
namespace {

struct FramesCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> bodies;
  std::optional<std::string> ended;  // the reason while feeding
  std::string at_end = "it ended";
};

TEST(LspFrames, MessagesAndTheReasonsAServerCantBeRead) {
  const std::string body = R"({"jsonrpc":"2.0","method":"x"})";
  const std::string framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::vector<FramesCase> cases = {
      {"two messages with blank lines between", "\r\n" + framed + "\r\n\n" + framed, {body, body}, std::nullopt},
      {"a length written +N, a name in capitals, another header ignored",
       "CONTENT-LENGTH: +" + std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body,
       {body},
       std::nullopt},
      {"a banner before LSP", "Starting the server...\n" + framed, {}, "it wrote something that isn't LSP: \"Starting the server...\""},
      {"a header name with a space", "Content Length: 3\r\n\r\n", {}, "it wrote something that isn't LSP: \"Content Length: 3\""},
      {"a negative length", "Content-Length: -1\r\n\r\n", {}, "its message length isn't a number: \"-1\""},
      {"a length in exponent form", "Content-Length: 1e3\r\n\r\n", {}, "its message length isn't a number: \"1e3\""},
      {"an empty length", "Content-Length:\r\n\r\n", {}, "its message length isn't a number: \"\""},
      {"a length past 64 MiB", "Content-Length: 67108865\r\n\r\n", {}, "it sent a message of 67108865 bytes, more than tovrin code reads"},
      {"no length", "Content-Type: x\r\n\r\n", {}, "it sent a message without its length"},
      {"a body that isn't JSON", "Content-Length: 3\r\n\r\nabc", {}, std::nullopt},
      {"bytes that aren't UTF-8", "Content-Length: 3\xff\r\n", {}, "it wrote bytes that aren't an LSP header"},
      {"a header line too long", "X: " + std::string(1022, 'a'), {}, "it wrote a header line too long to be LSP"},
      {"a header line of 1,025 bytes with its line feed", "X: " + std::string(1021, 'a') + "\n", {}, std::nullopt,
       "its output ended inside a message"},
      {"the output ends inside a body", "Content-Length: 10\r\n\r\n{}", {}, std::nullopt, "its output ended inside a message"},
      {"the output ends after a header", "Content-Length: 10\r\n", {}, std::nullopt, "its output ended inside a message"},
  };
  for (const FramesCase& c : cases) {
    // Fed whole and byte by byte, the frames give the same.
    for (bool bytewise : {false, true}) {
      LspFrames frames;
      std::vector<std::string> bodies;
      std::optional<std::string> ended;
      auto take = [&](std::string_view part) {
        LspFrames::Fed fed = frames.feed(part);
        for (std::string& b : fed.bodies) bodies.push_back(std::move(b));
        if (fed.ended && !ended) ended = fed.ended;
      };
      if (bytewise) {
        for (char ch : c.bytes) take(std::string_view(&ch, 1));
      } else {
        take(c.bytes);
      }
      EXPECT_EQ(bodies, c.bodies) << c.name;
      if (c.name == "a body that isn't JSON") {
        ASSERT_TRUE(ended) << c.name;
        EXPECT_TRUE(ended->starts_with("it sent a message that isn't JSON (")) << *ended;
        continue;
      }
      EXPECT_EQ(ended, c.ended) << c.name << (bytewise ? " (byte by byte)" : "");
      if (!ended) {
        EXPECT_EQ(frames.at_end(), c.at_end) << c.name;
      }
    }
  }
}

// A header line that runs past the limit ends the reading; what is left at the
// end must not depend on whether the long line came in one piece or many.
TEST(LspFrames, ALongHeaderLineEndsInsideAMessageHoweverItWasCut) {
  const std::string body = "{}";
  const std::string bytes = "Content-Length: 2\r\n\r\n" + body + "Content-Type: " + std::string(1200, '/') + "\r\n\r\n[1]";
  for (std::size_t step : {bytes.size(), std::size_t(1), std::size_t(7), std::size_t(1000)}) {
    LspFrames frames;
    std::vector<std::string> bodies;
    std::optional<std::string> ended;
    for (std::size_t at = 0; at < bytes.size() && !ended; at += step) {
      LspFrames::Fed fed = frames.feed(std::string_view(bytes).substr(at, step));
      for (std::string& b : fed.bodies) bodies.push_back(std::move(b));
      ended = fed.ended;
    }
    EXPECT_EQ(bodies, std::vector<std::string>{body}) << "in pieces of " << step;
    EXPECT_EQ(ended, "it wrote a header line too long to be LSP") << "in pieces of " << step;
    EXPECT_EQ(frames.at_end(), "its output ended inside a message") << "in pieces of " << step;
    EXPECT_TRUE(frames.feed("Content-Length: 2\r\n\r\n{}").bodies.empty()) << "it took more after its reason";
  }
}

TEST(LspFrames, SeventeenHeadersAreMoreThanLspHas) {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += "X-" + std::to_string(i) + ": y\r\n";
  LspFrames sixteen;
  EXPECT_FALSE(sixteen.feed(bytes).ended);
  LspFrames seventeen;
  EXPECT_EQ(seventeen.feed(bytes + "X-16: y\r\n").ended, "it wrote more headers than LSP has");
}

TEST(LspFrames, AMessageOfExactly64MiBIsRead) {
  std::string body = "\"" + std::string(kLspMessageLimit - 2, 'a') + "\"";
  LspFrames frames;
  LspFrames::Fed fed = frames.feed("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_FALSE(fed.ended);
  ASSERT_EQ(fed.bodies.size(), 1u);
  EXPECT_EQ(fed.bodies[0].size(), kLspMessageLimit);
}

TEST(LspTexts, QuotesCutsAndAddresses) {
  EXPECT_EQ(lsp_quote_cut("a\x1b[31mb\tc"), "\"a[31mbc\"");
  EXPECT_EQ(lsp_quote_cut(std::string(70, 'x')), "\"" + std::string(60, 'x') + "\"");
  EXPECT_EQ(first_line_cut("\n   \n  Traceback: \x1b[1mboom  \nmore"), "Traceback: [1mboom");
  EXPECT_EQ(first_line_cut(" \n\t\n"), "");
  EXPECT_EQ(first_line_cut(std::string(200, 'y')).size(), 160u);
  EXPECT_EQ(lsp_file_uri("/tmp/a b/ü#?.py"), "file:///tmp/a%20b/%C3%BC%23%3F.py");
  // Encoded as the URL standard encodes a file path: ; [ ] | stay, % ^ ` { } and the backslash don't.
  EXPECT_EQ(lsp_file_uri("/p/a;b[1]|c/100%^`{x}\\y\x7f.rs"), "file:///p/a;b[1]|c/100%25%5E%60%7Bx%7D%5Cy%7F.rs");
  EXPECT_EQ(lsp_file_uri("relative/x.py"), std::nullopt);
  EXPECT_EQ(lsp_uri_path("file:///tmp/a%20b/%C3%BC%23%3F.py"), std::filesystem::path("/tmp/a b/ü#?.py"));
  EXPECT_EQ(lsp_uri_path("file://localhost/x/y.py"), std::filesystem::path("/x/y.py"));
  EXPECT_EQ(lsp_uri_path("FILE:///x"), std::filesystem::path("/x"));
  EXPECT_EQ(lsp_uri_path("file://elsewhere/x"), std::nullopt);
  EXPECT_EQ(lsp_uri_path("untitled:1"), std::nullopt);
  EXPECT_EQ(lsp_uri_path("file:///a%00b"), std::nullopt);
}

TEST(LspWire, EveryMessageIsPutInTheCoresForm) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}})", R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}})"},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":7})", R"({"id":1,"jsonrpc":"2.0","result":7})"},
      // No result at all: the result is null.
      {R"({"jsonrpc":"2.0","id":1})", R"({"id":1,"jsonrpc":"2.0","result":null})"},
      // An error wins over a result beside it; one without its code or words is still an error.
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-1,"message":"no"}})",
       R"({"error":{"code":-1,"message":"no"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"error":"bad"})", R"({"error":{"code":-32603,"message":""},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"error":{"message":5}})", R"({"error":{"code":-32603,"message":""},"id":3,"jsonrpc":"2.0"})"},
      // Notices and requests in the core's form, spaced or not: left as they are.
      {R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})", R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})"},
      {R"({"jsonrpc" : "2.0", "method": "window/logMessage", "params": {"message": "null"}})",
       R"({"jsonrpc" : "2.0", "method": "window/logMessage", "params": {"message": "null"}})"},
      {R"({"jsonrpc":"2.0","id":null,"result":1})", R"({"jsonrpc":"2.0","id":null,"result":1})"},
      // A server's diagnostics without "jsonrpc", and requests whose params are null
      // or a number, are still taken.
      {R"({"method":"textDocument/publishDiagnostics","params":{"uri":"file:///a.py","diagnostics":[]}})",
       R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":"file:///a.py"}})"},
      {R"({"jsonrpc":"1.0","method":"window/logMessage","params":{}})", R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"workspace/semanticTokens/refresh","params": null})",
       R"({"id":4,"jsonrpc":"2.0","method":"workspace/semanticTokens/refresh"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"workspace/configuration","params":3})",
       R"({"id":5,"jsonrpc":"2.0","method":"workspace/configuration"})"},
      // A notice has no "id": beside an "id" of null a "method" is no notice (these
      // diagnostics are stored nowhere), and a "method" that isn't a text leaves an answer.
      {R"({"jsonrpc":"2.0","id":null,"method":"textDocument/publishDiagnostics","params":{"uri":"file:///a.py","diagnostics":[]}})",
       R"({"id":null,"jsonrpc":"2.0","result":null})"},
      {R"({"jsonrpc":"2.0","id":6,"method":5,"result":{"n":1}})", R"({"id":6,"jsonrpc":"2.0","result":{"n":1}})"},
      {R"({"jsonrpc":"2.0","method":5,"params":{}})", R"({"id":null,"jsonrpc":"2.0","result":null})"},
  };
  for (const auto& [body, read] : cases) {
    const std::string out = lsp_message_normalized(body);
    EXPECT_EQ(out, read) << body;
    // Everything but the answer without an id is then a message the core reads.
    if (out.find("\"id\":null") == std::string::npos) {
      EXPECT_TRUE(jsonrpc::message_read(out)) << body;
    } else {
      // An answer without an id is nothing the core takes as a notice or a request.
      const Result<jsonrpc::Message> read = jsonrpc::message_read(out);
      EXPECT_TRUE(!read || (read->kind != jsonrpc::Message::Kind::notification && read->kind != jsonrpc::Message::Kind::request))
          << body;
    }
  }
}

TEST(LspWire, AnswersToTheServersOwnRequests) {
  std::vector<LanguageServerSpec> known = language_servers_known();
  const LanguageServerSpec& rust = known[0];
  const LanguageServerSpec& pyright = known[1];
  json::Json items = json::Json::parse(R"({"items":[{"section":"rust-analyzer.cargo"},{"section":""},{},{"section":"rust-analyzer..procMacro"},{"section":"nope"}]})");
  json::Json answer = *lsp_server_request_answer(rust, "workspace/configuration", items);
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[0], rust.settings["rust-analyzer"]["cargo"]);
  EXPECT_TRUE(answer[1].is_null());
  EXPECT_TRUE(answer[2].is_null());
  EXPECT_EQ(answer[3], json::Json({{"enable", false}}));
  EXPECT_TRUE(answer[4].is_null());
  EXPECT_EQ(*lsp_server_request_answer(pyright, "workspace/configuration", items), json::Json::parse("[null,null,null,null,null]"));
  EXPECT_EQ(*lsp_server_request_answer(pyright, "workspace/applyEdit", {}), json::Json({{"applied", false}}));
  EXPECT_TRUE(lsp_server_request_answer(pyright, "client/registerCapability", {})->is_null());
  EXPECT_FALSE(lsp_server_request_answer(pyright, "workspace/executeCommand", {}));
  // The private folder goes into the options as text, quotes and all.
  json::Json filled = with_private_folder(rust.init_options, "/tmp/a\"b");
  EXPECT_EQ(filled["cargo"]["targetDir"], "/tmp/a\"b/rust-analyzer");
}

}  // namespace
}  // namespace tovrin::agent::lsp
