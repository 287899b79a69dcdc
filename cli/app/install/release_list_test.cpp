// The release list against lists signed by the minisign tool and served by a
// stand-in release site: what is read, every refusal, the size bounds, and the
// rules for versions, names and runtime pins.
#include "cli/app/install/release_list.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/http_client.hpp"
#include "testing/release_stand_in.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::install {
namespace {

using tovrin::testing::release_fixture;
using tovrin::testing::release_site;
using tovrin::testing::ScriptedServer;

class ReleaseList_ : public ::testing::Test {
 protected:
  Result<ReleaseList> read(const ScriptedServer& site, std::vector<std::string> keys) {
    return runtime->block_on([&]() -> Task<Result<ReleaseList>> {
      auto executor = co_await boost::asio::this_coro::executor;
      ReleaseClient client{std::make_shared<http::Client>(executor), "tovrin/test", std::chrono::milliseconds(10'000)};
      co_return co_await release_list_read(client, site.base_url() + "/releases", keys);
    }());
  }
  Result<ReleaseList> read(const std::string& list, const std::string& signature,
                           std::vector<std::string> keys = {release_fixture("test.pub")}) {
    ScriptedServer site(release_site(release_fixture(list), release_fixture(signature)));
    return read(site, std::move(keys));
  }
  Result<std::string> fetch(const std::string& address, std::uint64_t limit,
                            std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    return runtime->block_on([&]() -> Task<Result<std::string>> {
      auto executor = co_await boost::asio::this_coro::executor;
      ReleaseClient client{std::make_shared<http::Client>(executor), "tovrin/test", std::nullopt, std::nullopt, idle};
      co_return co_await release_body_fetch(client, address, limit);
    }());
  }
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(ReleaseList_, ASignedListIsReadWhole) {
  ScriptedServer site(release_site(release_fixture("list.json"), release_fixture("list.json.minisig")));
  // A key that doesn't verify the list is passed over for the next one.
  auto list = read(site, {release_fixture("other.pub"), release_fixture("test.pub")});
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->version, "0.2.0");
  EXPECT_EQ(list->notes, "starts faster");
  ASSERT_EQ(list->files.count("x86_64-unknown-linux-gnu"), 1u);
  EXPECT_EQ(list->files.at("x86_64-unknown-linux-gnu").size, 123u);
  ASSERT_EQ(list->engines.size(), 2u);
  EXPECT_FALSE(list->engines.at("x86_64-unknown-linux-gnu/cpu").runtime);
  const auto& pin = list->engines.at("x86_64-unknown-linux-gnu/cuda-12").runtime;
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->id, "cuda-12.4");
  EXPECT_EQ(pin->size, 1000u);

  auto seen = site.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/releases/alpha.json");
  EXPECT_EQ(seen[1]["path"], "/releases/alpha.json.minisig");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "tovrin/test");
}

TEST_F(ReleaseList_, ListsWithoutEnginesOrWithAPlusInTheVersionAreRead) {
  for (std::string name : {"no-engines.json", "null-engines.json", "plus.json"}) {
    auto list = read(name, name + ".minisig");
    ASSERT_TRUE(list) << name << ": " << list.error().text();
    EXPECT_EQ(list->engines.size(), name == "plus.json" ? 2u : 0u) << name;
  }
}

TEST_F(ReleaseList_, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string list, signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema-2.json", "schema-2.json.minisig", "the release list is for alpha (schema 2), not alpha"},
      {"beta.json", "beta.json.minisig", "the release list is for beta (schema 1), not alpha"},
      {"two-parts.json", "two-parts.json.minisig", "the release list's version 1.2 isn't one"},
      {"four-parts.json", "four-parts.json.minisig", "the release list's version 1.2.3.4 isn't one"},
      {"no-notes.json", "no-notes.json.minisig", "reading the release list: missing field `notes`"},
      {"list.json", "list.json.spaced.minisig",
       "alpha.json's signature is for something else (\"tovrin release file: alpha.json\")"},
      {"list.json", "list.json.beta-name.minisig",
       "alpha.json's signature is for something else (\"tovrin release file:beta.json\")"},
      {"list.json", "list.json.legacy.minisig",
       "alpha.json's signature can't be read: it is a legacy signature over the whole file, and only pre-hashed "
       "ones are taken"},
      {"list.json", "list.json.other.minisig", "alpha.json isn't signed by tovrin's release key"},
      // Another list's good signature does not cover this one.
      {"beta.json", "list.json.minisig", "alpha.json isn't signed by tovrin's release key"},
  };
  for (const auto& c : cases) {
    auto list = read(c.list, c.signature);
    ASSERT_FALSE(list) << c.list << " with " << c.signature;
    EXPECT_EQ(list.error().text(), c.error) << c.list << " with " << c.signature;
  }
}

TEST_F(ReleaseList_, KeysAndSignaturesThatCantBeRead) {
  auto bad_key = read("list.json", "list.json.minisig", {"RWQnot-a-key"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text(), "a release key built into tovrin can't be read: it isn't base64");

  const std::string list = release_fixture("list.json");
  const std::vector<std::string> keys = {release_fixture("test.pub")};
  std::string signature = release_fixture("list.json.minisig");
  EXPECT_EQ(release_signature_check(list, "just a line\n", "alpha.json", keys).error().text(),
            "alpha.json's signature can't be read: it has fewer than four lines");
  EXPECT_TRUE(release_signature_check(list, signature, "alpha.json", keys));
  // The same signature with its trusted comment changed fails the global signature.
  std::string moved = signature;
  moved.replace(moved.find("file:alpha.json"), 15, "file:alpha.jso2");
  EXPECT_FALSE(release_signature_check(list, moved, "alpha.jso2", keys));
}

TEST_F(ReleaseList_, BodiesAreBoundedAndStatusesNamed) {
  const std::string exact(kReleaseListLimit, 'a');
  using NJson = nlohmann::json;
  auto route = [](std::string path, NJson answer) {
    return NJson{{"method", "GET"}, {"path", path}, {"answers", NJson::array({answer})}};
  };
  NJson chunks = NJson::array({NJson{{"text", std::string(3000, 'b')}}, NJson{{"text", std::string(3000, 'b')}}});
  ScriptedServer site(NJson{{"routes", NJson::array({route("/exact", {{"body", exact}}),
                                                     route("/over", {{"body", exact + "a"}}),
                                                     route("/chunked", {{"chunks", chunks}})})}});
  const std::string base = site.base_url();
  auto got = fetch(base + "/exact", kReleaseListLimit);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kReleaseListLimit);
  EXPECT_EQ(fetch(base + "/over", kReleaseListLimit).error().text(), base + "/over is larger than expected");
  EXPECT_EQ(fetch(base + "/chunked", kReleaseSignatureLimit).error().text(),
            base + "/chunked is larger than expected");
  EXPECT_EQ(fetch(base + "/missing", 10).error().text(), base + "/missing answered 404 Not Found");

  const std::string nowhere = fmt::format("http://127.0.0.1:{}/releases/alpha.json", tovrin::testing::closed_port());
  auto refused = fetch(nowhere, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reaching " + nowhere);
  EXPECT_NE(refused.error().http_failure(), nullptr);
}

TEST_F(ReleaseList_, AServerThatStopsSendingIsGivenUpAfterTheClientsIdleLimit) {
  // The engine install and the update give no limit on the whole request, only
  // on the wait for the next bytes: a list that stops coming must not hang them.
  ScriptedServer slow(nlohmann::json::parse(R"({"routes": [{"method": "GET", "path": "/releases/alpha.json",
      "answers": [{"chunks": [{"text": "{"}, {"text": "}", "delay_ms": 5000}]}]}]})"));
  const std::string address = slow.base_url() + "/releases/alpha.json";
  auto got = fetch(address, kReleaseListLimit, std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "reading " + address + ": timed out after 300 ms");
  // Bytes that keep coming within the limit are read whole.
  ScriptedServer steady(nlohmann::json::parse(R"({"routes": [{"method": "GET", "path": "/releases/alpha.json",
      "answers": [{"chunks": [{"text": "ab"}, {"text": "cd", "delay_ms": 50}]}]}]})"));
  auto whole = fetch(steady.base_url() + "/releases/alpha.json", kReleaseListLimit, std::chrono::seconds(30));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, "abcd");
}

TEST(ReleaseVersion, ThreeNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<ReleaseVersion> want;
  };
  const std::vector<Case> cases = {
      {"0.1.1", ReleaseVersion{0, 1, 1}},
      {"+1.2.3", ReleaseVersion{1, 2, 3}},
      {"18446744073709551615.0.0", ReleaseVersion{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.+", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(release_version_parse(c.text), c.want) << c.text;
  EXPECT_TRUE(version_newer("0.10.0", "0.9.9"));
  EXPECT_TRUE(version_newer("1.0.0", "0.99.99"));
  EXPECT_FALSE(version_newer("0.1.1", "0.1.1"));
  EXPECT_FALSE(version_newer("0.1.0", "0.1.1"));
  EXPECT_FALSE(version_newer("0.2.0-rc1", "0.1.1"));
}

TEST(ReleaseNames, RelativeNamesStayInTheirFolder) {
  for (std::string ok : {"quellan-cpu.tar.gz", "engines//quellan.tar.gz", "a/b.tar.gz", "..tar.gz"})
    EXPECT_TRUE(release_name_check(ok)) << ok;
  for (std::string bad : {"../quellan.tar.gz", "a/../../b", "a/..", "/etc/passwd", "https://elsewhere.net/a.tar.gz",
                          "file://x"}) {
    auto r = release_name_check(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "the release list names a file outside its folder: " + bad);
  }
}

TEST(ReleaseNames, RuntimeAddresses) {
  const std::string base = "https://tovrin.example/releases";
  auto address = [&](std::string url) { return release_file_address(RuntimePin{"rt", url, "", 0}, base); };
  EXPECT_EQ(address("https://cdn.example/rt.tar.gz").value(), "https://cdn.example/rt.tar.gz");
  EXPECT_EQ(address("http://127.0.0.1:8080/rt.tar.gz").value(), "http://127.0.0.1:8080/rt.tar.gz");
  EXPECT_EQ(address("http://localhost:9/rt.tar.gz").value(), "http://localhost:9/rt.tar.gz");
  EXPECT_EQ(address("rt.tar.gz").value(), base + "/rt.tar.gz");
  EXPECT_EQ(address("http://cdn.example/rt.tar.gz").error().text(),
            "the release list names a file outside its folder: http://cdn.example/rt.tar.gz");
  EXPECT_FALSE(address("http://localhost/rt.tar.gz"));  // no port: not the loopback rule
}

TEST(ReleaseNames, RuntimePinsAreCheckedBeforeAnyDownload) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(runtime_pin_check(RuntimePin{"cuda-12.4_x", "u", hex, 1}));
  EXPECT_TRUE(runtime_pin_check(RuntimePin{"rt", "u", std::string(64, 'F'), 1}));
  struct Case {
    std::string id, sha256, error;
  };
  const std::vector<Case> cases = {
      {".hidden", hex, "the release list names a runtime \".hidden\", which isn't a name"},
      {"two words", hex, "the release list names a runtime \"two words\", which isn't a name"},
      {"", hex, "the release list names a runtime \"\", which isn't a name"},
      {"a/b", hex, "the release list names a runtime \"a/b\", which isn't a name"},
      {"caf\u00e9", hex, "the release list names a runtime \"caf\u00e9\", which isn't a name"},
      {"rt", std::string(63, 'a'), "the release list's SHA-256 for rt isn't one"},
      {"rt", std::string(63, 'a') + "g", "the release list's SHA-256 for rt isn't one"},
  };
  for (const auto& c : cases) {
    auto r = runtime_pin_check(RuntimePin{c.id, "u", c.sha256, 1});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tovrin::install
