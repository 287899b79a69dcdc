#include "cli/agent/runner/lookalike.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace tovrin::agent::runner {
namespace {

using Eco = PackageEcosystem;
using How = LookalikeHow;

// Floors: npm 13, PyPI 11, crates 10. Candidates start two bands above.
constexpr std::string_view kNpm = R"(# a small list
stray-before-any-band
band 13
tiny-thing
band 15
lodash
react
left-pad
abcdefg
abcdefh
@octokit/request-error
@types/shared-name
@other/shared-name
band 16
chalk
left-pat
band 17
express-validator
band x
ignored-under-a-bad-band
)";

constexpr std::string_view kPypi = R"(band 11
pip-tools
band 13
requests
python-dateutil
band 14
beautifulsoup4
)";

constexpr std::string_view kCrates = R"(band 10
tiny
band 13
serde_json
)";

struct Want {
  std::string popular;
  How how;
  std::uint8_t letters;
  std::string prefix;
};

void expect_table(const PopularIndex& index, const std::vector<std::pair<std::string, std::optional<Want>>>& cases) {
  for (const auto& [name, want] : cases) {
    const std::optional<PackageLookalike> got = lookalike_check(index, name);
    ASSERT_EQ(got.has_value(), want.has_value()) << name << (got ? " → " + got->popular : "");
    if (!want) continue;
    EXPECT_EQ(got->ecosystem, index.ecosystem) << name;
    EXPECT_EQ(got->name, std::string(trim_white_space(name))) << name;
    EXPECT_EQ(got->popular, want->popular) << name;
    EXPECT_EQ(got->how, want->how) << name;
    EXPECT_EQ(got->letters, want->letters) << name;
    EXPECT_EQ(got->prefix, want->prefix) << name;
  }
}

TEST(Lookalike, NpmLettersAndScopes) {
  const PopularIndex index = popular_index_build(Eco::npm, kNpm);
  EXPECT_EQ(index.floor, 13);
  expect_table(index, {
      // One letter: a swap, a deletion, an addition; the name is kept as given.
      {"lodahs", Want{"lodash", How::letters, 1, ""}},
      {"lodas", std::nullopt},  // five characters: needs a band three above the floor
      {"chalx", Want{"chalk", How::letters, 1, ""}},
      {"  lodassh ", Want{"lodash", How::letters, 1, ""}},
      {"reakt", std::nullopt},  // react is only two bands above the floor
      // Two letters: only for names of eight or more against a band four above.
      {"expres-validatr", Want{"express-validator", How::letters, 2, ""}},
      {"lodashxx", std::nullopt},
      // Ties: the higher band, then the name first in byte order.
      {"left-paq", Want{"left-pat", How::letters, 1, ""}},
      {"abcdefx", Want{"abcdefg", How::letters, 1, ""}},
      // Listed names, whatever their band or case, are never look-alikes.
      {"lodash", std::nullopt},
      {"LoDash", std::nullopt},
      {"tiny-thing", std::nullopt},
      {"tiny-thinx", std::nullopt},  // not a candidate: its band is the floor
      {"ignored-under-a-bad-bandx", std::nullopt},
      {"stray-before-any-band", std::nullopt},
      // Scopes.
      {"request-error", Want{"@octokit/request-error", How::scope_dropped, 0, ""}},
      {"@octokit-js/request-error", Want{"@octokit/request-error", How::scope_changed, 0, ""}},
      {"@evil/request-error", std::nullopt},     // the scopes share no word
      {"shared-name", std::nullopt},             // listed under two scopes
      {"@types/request-error", std::nullopt},    // never for @types
      // Far from everything, or not a package name at all.
      {"zzzzqqqq", std::nullopt},
      {"./lodahs", std::nullopt},
      {"@lodahs", std::nullopt},
      {"", std::nullopt},
  });
}

TEST(Lookalike, PypiPrefixesAndNormalisation) {
  const PopularIndex index = popular_index_build(Eco::pypi, kPypi);
  expect_table(index, {
      {"python-requests", Want{"requests", How::prefix_added, 0, "python-"}},
      {"Python_Requests", Want{"requests", How::prefix_added, 0, "python-"}},
      {"py-requests", Want{"requests", How::prefix_added, 0, "py-"}},
      {"pyrequests", Want{"requests", How::prefix_added, 0, "py"}},
      {"dateutil", Want{"python-dateutil", How::prefix_dropped, 0, "python-"}},
      {"reqests", Want{"requests", How::letters, 1, ""}},
      {"beautifulsop4", Want{"beautifulsoup4", How::letters, 1, ""}},
      // Runs of "-", "_" and "." are one "-", and case doesn't count.
      {"Python__DateUtil", std::nullopt},
      {"python.dateutil", std::nullopt},
      {"REQUESTS", std::nullopt},
      {"pip_tools", std::nullopt},
  });
}

TEST(Lookalike, CratesTreatDashAndUnderscoreAlike) {
  const PopularIndex index = popular_index_build(Eco::crates, kCrates);
  expect_table(index, {
      {"serde-json", std::nullopt},
      {"Serde_Json", std::nullopt},
      {"serde-jsno", Want{"serde_json", How::letters, 1, ""}},
      {"serde.jsonn", std::nullopt},  // crates have no "."
  });
}

TEST(Lookalike, EmptyListAndTheBuiltInLists) {
  const PopularIndex empty = popular_index_build(Eco::npm, "# nothing\n");
  EXPECT_EQ(empty.floor, 0);
  EXPECT_FALSE(lookalike_check(empty, "lodahs"));
  // The built-in lists hold the most used names of each ecosystem.
  const std::vector<std::pair<Eco, std::string>> own = {{Eco::npm, "lodash"}, {Eco::pypi, "requests"},
                                                       {Eco::crates, "serde"}};
  for (const auto& [eco, name] : own) EXPECT_FALSE(lookalike_check(eco, name)) << name;
  const auto npm = lookalike_check(Eco::npm, "lodahs");
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->popular, "lodash");
  const auto pypi = lookalike_check(Eco::pypi, "reqeusts");
  ASSERT_TRUE(pypi);
  EXPECT_EQ(pypi->popular, "requests");
  const auto crates = lookalike_check(Eco::crates, "serdde");
  ASSERT_TRUE(crates);
  EXPECT_EQ(crates->popular, "serde");
  EXPECT_EQ(&popular_index(Eco::npm), &popular_index(Eco::npm));
}

// The built-in lists are the data files of cli/agent/runner/popular/ byte for
// byte, and those hold the lists as they were when they were still written as
// C++ (their digests then). Refreshing the lists with scripts/popular-packages
// changes the digests here with them.
TEST(Lookalike, TheBuiltInListsAreTheDataFilesAsTheyWere) {
  struct List {
    std::string_view embedded;
    const char* file;
    std::size_t bytes;
    std::string_view sha256;
  };
  const List lists[] = {
      {kPopular_npm, "npm.txt", 57168, "9548811eb00830913baff7c849e9a1ee8feb78874af71ae5dea3f71d9ab1ad41"},
      {kPopular_pypi, "pypi.txt", 79562, "068b07798c4c67621ce9d30f75270d3608d58b72dfc13188ae18aaa16d7b3815"},
      {kPopular_crates, "crates.txt", 16629, "7bb6c685f57558f85ea737129db29c59af92393c369653e6c86cf49c44668eaf"}};
  const char* source = std::getenv("TOVRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "ctest gives the tests TOVRIN_SOURCE_DIR";
  for (const List& list : lists) {
    EXPECT_EQ(list.embedded.size(), list.bytes) << list.file;
    EXPECT_EQ(hex_encode(sha256_of(list.embedded)), list.sha256) << list.file;
    EXPECT_TRUE(list.embedded.starts_with("# from Debian's packaging\nband ")) << list.file;
    const auto file = files::read_file(std::filesystem::path(source) / "cli/agent/runner/popular" / list.file, 1 << 20);
    ASSERT_TRUE(file) << list.file;
    EXPECT_TRUE(*file == list.embedded) << list.file << " isn't what the program holds";
  }
}

TEST(Lookalike, WordsAndRecords) {
  const std::vector<std::pair<PackageLookalike, std::string>> cases = {
      {{Eco::npm, "lodahs", "lodash", How::letters, 1, ""},
       "lodahs is one letter from lodash, which is downloaded far more. Is it the one you meant?"},
      {{Eco::npm, "expres-validatr", "express-validator", How::letters, 2, ""},
       "expres-validatr is two letters from express-validator, which is downloaded far more. Is it the one you meant?"},
      {{Eco::npm, "core", "@babel/core", How::scope_dropped, 0, ""},
       "core is @babel/core without its scope, and @babel/core is downloaded far more. Is it the one you meant?"},
      {{Eco::npm, "@bable/core", "@babel/core", How::scope_changed, 0, ""},
       "@bable/core has the name of @babel/core under another scope, and @babel/core is downloaded far more. "
       "Is it the one you meant?"},
      {{Eco::pypi, "python-requests", "requests", How::prefix_added, 0, "python-"},
       "python-requests is requests with python- in front, and requests is downloaded far more. "
       "Is it the one you meant?"},
      {{Eco::pypi, "dateutil", "python-dateutil", How::prefix_dropped, 0, "python-"},
       "dateutil is python-dateutil without python- in front, and python-dateutil is downloaded far more. "
       "Is it the one you meant?"},
  };
  for (const auto& [l, text] : cases) EXPECT_EQ(lookalike_words(l), text);
  const rings::Lookalike r = lookalike_record(cases[4].first);
  EXPECT_EQ(r.registry, "pypi");
  EXPECT_EQ(r.name, "python-requests");
  EXPECT_EQ(r.popular, "requests");
  EXPECT_EQ(r.how, "prefix_added");
  EXPECT_EQ(lookalike_record(cases[3].first).how, "scope_changed");
  EXPECT_EQ(lookalike_registry_word(Eco::crates), "crates");
}

TEST(Lookalike, UndeclaredCommandPackages) {
  // In command order, each once; well-known names and names far from any are left out.
  const auto found = undeclared_command_packages("npm i lodash lodahs zzzzqqqq && pip install reqeusts; npm i lodahs", {});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "lodahs");
  EXPECT_EQ(found[0].ecosystem, Eco::npm);
  EXPECT_EQ(found[1].name, "reqeusts");
  EXPECT_EQ(found[1].ecosystem, Eco::pypi);
  // A run file that already carries the look-alike (same ecosystem, same name key) declares it.
  RunFileDependencies manifest{"requirements.txt", {{"requests", std::nullopt},
                                                    {"Reqeusts", PackageLookalike{Eco::pypi, "Reqeusts", "requests"}}}};
  const auto rest = undeclared_command_packages("npm i lodahs && pip install reqeusts", {manifest});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].name, "lodahs");
  // The same name under another ecosystem is not declared by it.
  RunFileDependencies npm_file{"package.json", {{"reqeusts", PackageLookalike{Eco::npm, "reqeusts", "request"}}}};
  EXPECT_EQ(undeclared_command_packages("pip install reqeusts", {npm_file}).size(), 1u);
}

}  // namespace
}  // namespace tovrin::agent::runner
