// Downloading a release file: taken only when size and SHA-256 are the list's.
#include "cli/app/install/release_fetch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "testing/release_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::install {
namespace {

using tovrin::testing::ReleaseSite;
using tovrin::testing::TempDir;

class ReleaseFetch : public ::testing::Test {
 protected:
  // One download with progress lines collected.
  Status fetch(FetchTarget target, std::optional<std::chrono::milliseconds> idle = {},
               std::optional<std::chrono::milliseconds> whole = {}) {
    said.clear();
    on_disk.clear();
    return runtime->block_on([&]() -> Task<Status> {
      auto executor = co_await boost::asio::this_coro::executor;
      ReleaseClient client{.client = std::make_shared<http::Client>(executor),
                           .user_agent = "tovrin/0.1.1",
                           .request_limit = whole,
                           .connect_limit = std::chrono::seconds(5),
                           .idle_limit = idle};
      ProgressSay say = [&](std::string_view line) {
        said.emplace_back(line);
        std::error_code ec;
        on_disk.push_back(std::filesystem::file_size(target.file, ec));
      };
      Status done = co_await release_fetch(client, target, std::move(say));
      co_return done;
    }());
  }
  std::uint64_t size_of(const std::filesystem::path& p) const { return std::filesystem::file_size(p); }

  TempDir dir;
  std::vector<std::string> said;
  std::vector<std::uintmax_t> on_disk;  // the file's size as each progress line was said
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST(Sha256Digest, TheStandardsVectorsInPieces) {
  // FIPS 180-2's examples, fed in two pieces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, digest] : cases) {
    Sha256 sha;
    sha.update(std::string_view(text).substr(0, text.size() / 2));
    sha.update(std::string_view(text).substr(text.size() / 2));
    EXPECT_EQ(sha.hex(), digest) << text;
  }
}

TEST_F(ReleaseFetch, OnlyTheExactFileIsTaken) {
  ReleaseSite site(nlohmann::json::parse(R"({"blobs": {"small.bin": 100000}})"));
  const auto blob = site.blobs()["small.bin"];
  const std::string sha = blob["sha256"], address = site.base_url() + "/small.bin";
  const std::uint64_t size = blob["size"];
  const auto file = dir.path() / ".0.2.0.tar.gz";
  struct Case {
    std::string sha;
    std::uint64_t size;
    std::string error;  // empty: taken
  };
  const std::string differs = address + " isn't the file the signed release list names (its size or SHA-256 differs)";
  std::string other_sha = sha;
  other_sha[0] = other_sha[0] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {sha, size, ""},
      {ascii_upper(sha), size, differs},  // the digest is compared character for character
      {sha, size + 1, differs},       // one byte short
      {other_sha, size, differs},
      {sha, size - 1, address + " is larger than the release list says"},
  };
  for (const auto& c : cases) {
    Status got = fetch({address, file, c.sha, c.size});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(tovrin::testing::read_file(file), tovrin::testing::read_file(site.folder() / "small.bin"));
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    } else {
      ASSERT_FALSE(got) << c.sha << " " << c.size;
      EXPECT_EQ(got.error().text(), c.error);
      // The chunk that passes the size is never written.
      EXPECT_LE(size_of(file), c.size);
    }
    EXPECT_TRUE(said.empty());
  }
  Status missing = fetch({site.base_url() + "/nothing.tar.gz", file, sha, size});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), site.base_url() + "/nothing.tar.gz answered 404 Not Found");
}

TEST_F(ReleaseFetch, AWriteThatFailsIsTheSystemsErrorAlone) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ReleaseSite site(nlohmann::json::parse(R"({"blobs": {"small.bin": 100000}})"));
  const auto blob = site.blobs()["small.bin"];
  // Every write to /dev/full fails as a full disk does.
  Status got = fetch({site.base_url() + "/small.bin", "/dev/full", blob["sha256"], blob["size"]});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), std::strerror(ENOSPC));
}

TEST_F(ReleaseFetch, ALargeDownloadSaysHowFarItIsAtEachTenth) {
  ReleaseSite site(nlohmann::json::parse(R"({"blobs": {"large.bin": 200000000}})"));
  const auto blob = site.blobs()["large.bin"];
  const std::string address = site.base_url() + "/large.bin";
  ASSERT_TRUE(fetch({address, dir.path() / "large", blob["sha256"], 200'000'000}));
  ASSERT_EQ(said.size(), 10u);
  EXPECT_EQ(said.front(), "       0.02 GB of 0.20 GB");
  EXPECT_EQ(said.back(), "       0.20 GB of 0.20 GB");
  // Each line counts bytes already written: the tenth it names is on disk.
  ASSERT_EQ(on_disk.size(), 10u);
  for (std::size_t i = 0; i < on_disk.size(); ++i) EXPECT_GE(on_disk[i], (i + 1) * 20'000'000u) << said[i];
  // One byte less in the list: below the size that says anything.
  Status under = fetch({address, dir.path() / "under", blob["sha256"], 199'999'999});
  EXPECT_FALSE(under);
  EXPECT_TRUE(said.empty());
}

TEST_F(ReleaseFetch, ABodyThatStopsComingIsGivenUpAfterTheIdleLimit) {
  tovrin::testing::ScriptedServer slow(nlohmann::json::parse(R"({"routes": [{"method": "GET", "path": "/slow.tar.gz",
      "answers": [{"chunks": [{"text": "abc"}, {"text": "def", "delay_ms": 5000}]}]}]})"));
  const std::string address = slow.base_url() + "/slow.tar.gz";
  Status got = fetch({address, dir.path() / "slow", std::string(64, '0'), 6}, std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "reading " + address + ": timed out after 300 ms");

  // A limit on the whole request holds for the download too, with no idle limit set.
  const std::string abcdef = "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721";
  Status whole = fetch({address, dir.path() / "whole", abcdef, 6}, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().text().find(address), std::string::npos) << whole.error().text();
}

}  // namespace
}  // namespace tovrin::install
