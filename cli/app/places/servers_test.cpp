// The servers file: typed addresses, keys refused, adding and allowing, and a
// damaged file never replaced.
#include "cli/app/places/servers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using tovrin::testing::read_file;
using tovrin::testing::TempDir;

const std::string kKeyWords =
    ", and tovrin never keeps a key in a file. Put the key in an environment variable and name it instead: tovrin "
    "code --server http://HOST:PORT/v1 --key-env NAME";

TEST(ServerAddress, NamesAndAddresses) {
  const std::vector<std::tuple<std::string, std::string, std::string>> good = {
      {"192.168.1.20:8000", "192.168.1.20:8000", "http://192.168.1.20:8000/v1"},
      {" http://192.168.1.20:8000/v1/ ", "192.168.1.20:8000", "http://192.168.1.20:8000/v1"},
      {"https://10.0.0.5:443/api/", "10.0.0.5", "https://10.0.0.5/api"},
      {"http://[::1]:8080", "[::1]:8080", "http://[::1]:8080/v1"},
      {"HTTP://Lab.Local:80/x?y=1", "lab.local", "http://lab.local/x?y=1"},
      // The host and the path as the URL standard reads them: one server, one name.
      {"127.1:8000", "127.0.0.1:8000", "http://127.0.0.1:8000/v1"},
      {"http://[0:0::1]:8080/v1", "[::1]:8080", "http://[::1]:8080/v1"},
      {"http://%6Cab:8000/v1", "lab:8000", "http://lab:8000/v1"},
      {"http://lab:8000/api/./x/../v1/", "lab:8000", "http://lab:8000/api/v1"},
      {"http://lab:8000/v1/..", "lab:8000", "http://lab:8000/v1"},
      // Read as the URL standard reads a web address: "\\" is "/", slashes after
      // the scheme are passed over, tabs and line breaks inside go, leading
      // zeros of a port count for nothing, and ' in the query and ^ in the path
      // are escaped.
      {"http://lab:8000\\v1\\", "lab:8000", "http://lab:8000/v1"},
      {"http:////lab:8000/v1", "lab:8000", "http://lab:8000/v1"},
      {"http:///v1", "v1", "http://v1/v1"},
      {"http://lab:8000/\tv1\n", "lab:8000", "http://lab:8000/v1"},
      {"http://lab:000080/v1", "lab", "http://lab/v1"},
      {"http://lab:8000/a^b/v1?q='x'", "lab:8000", "http://lab:8000/a%5Eb/v1?q=%27x%27"},
  };
  for (const auto& [typed, name, address] : good) {
    auto r = server_address_check(typed);
    ASSERT_TRUE(r) << typed << ": " << r.error().text();
    EXPECT_EQ(r->first, name) << typed;
    EXPECT_EQ(r->second, address) << typed;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"  ", "give the server's address: http://192.168.1.20:8000/v1"},
      {"http://lab:99999/v1", "http://lab:99999/v1 isn't an address tovrin can read: http://192.168.1.20:8000/v1"},
      {"ftp://lab/v1", "ftp://lab/v1 isn't a web address; a server's starts http:// or https://"},
      {"http://user:sk-secret@lab:8000/v1", "that address holds a name and a key before its host (name:key@)" + kKeyWords},
      {"http://lab:8000/v1?api_key=abc", "that address holds a key in its query" + kKeyWords},
      {"http://lab:8000/v1?Session%5FId=abc", "that address holds a key in its query" + kKeyWords},
      {"http://lab:8000/sk-proj-abcdefghijklmnopqrstuvwx/v1", "that address holds what looks like a key" + kKeyWords},
      {"http://lab:8000/v1#models", "http://lab:8000/v1#models has a # part a server's address doesn't have"},
      {"http://:8000/v1", "http://:8000/v1 isn't an address tovrin can read: http://192.168.1.20:8000/v1"},
      {"http://u@/v1", "http://u@/v1 isn't an address tovrin can read: http://192.168.1.20:8000/v1"},
      {"http://lab%00:8000/v1", "http://lab%00:8000/v1 isn't an address tovrin can read: http://192.168.1.20:8000/v1"},
  };
  for (const auto& [typed, words] : bad) EXPECT_EQ(server_address_check(typed).error().text(), words) << typed;
}

TEST(ServersFile, AddUpdateAllowAndTheWrittenForm) {
  TempDir home;
  auto first = servers_add(home.path(), "192.168.1.20:8000", 32768, "LAB_KEY");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(servers_add(home.path(), "http://10.0.0.5:8080/v1", std::nullopt, std::nullopt));
  // The same name again: its place, window and key variable stay.
  auto again = servers_add(home.path(), "http://192.168.1.20:8000/other", std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Server{"192.168.1.20:8000", "http://192.168.1.20:8000/other", "LAB_KEY", 32768}));
  ASSERT_TRUE(servers_allow_name(home.path(), "10.0.0.5:8080"));
  ASSERT_TRUE(servers_allow_name(home.path(), "10.0.0.5:8080"));
  EXPECT_EQ(read_file(servers_path(home.path())),
            "{\n  \"servers\": [\n    {\n      \"name\": \"192.168.1.20:8000\",\n      \"address\": "
            "\"http://192.168.1.20:8000/other\",\n      \"key_env\": \"LAB_KEY\",\n      \"window\": 32768\n    },\n"
            "    {\n      \"name\": \"10.0.0.5:8080\",\n      \"address\": \"http://10.0.0.5:8080/v1\"\n    }\n  ],\n"
            "  \"allowed\": [\n    \"10.0.0.5:8080\"\n  ]\n}");
  struct stat st{};
  ::stat(servers_path(home.path()).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ServersFile loaded = servers_load(home.path());
  EXPECT_EQ(loaded.servers.size(), 2u);
  EXPECT_EQ(loaded.allowed, std::vector<std::string>{"10.0.0.5:8080"});
  EXPECT_EQ(servers_text(ServersFile{{Server{"a", "http://a/v1", {}, {}}}, {}}),
            "{\n  \"servers\": [\n    {\n      \"name\": \"a\",\n      \"address\": \"http://a/v1\"\n    }\n  ]\n}");
}

TEST(ServersFile, APreviewSaysWhetherASavedRecordWouldChangeAndWritesNothing) {
  TempDir home;
  ASSERT_TRUE(servers_add(home.path(), "http://lab:8000/v1", 4096, std::nullopt));
  const std::string before = read_file(servers_path(home.path()));
  struct Case {
    std::string address;
    std::optional<std::uint32_t> window;
    bool changes;
    Server stored;
  };
  const std::vector<Case> cases = {
      {"lab:8000", std::nullopt, false, Server{"lab:8000", "http://lab:8000/v1", std::nullopt, 4096}},
      {"lab:8000", 4096, false, Server{"lab:8000", "http://lab:8000/v1", std::nullopt, 4096}},
      {"lab:8000/api", std::nullopt, true, Server{"lab:8000", "http://lab:8000/api", std::nullopt, 4096}},
      {"lab:8000", 8192, true, Server{"lab:8000", "http://lab:8000/v1", std::nullopt, 8192}},
      {"lab", std::nullopt, false, Server{"lab", "http://lab/v1", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto preview = servers_add_preview(home.path(), c.address, c.window, std::nullopt);
    ASSERT_TRUE(preview) << c.address << ": " << preview.error().text();
    EXPECT_EQ(preview->changes_saved, c.changes) << c.address;
    EXPECT_EQ(preview->stored, c.stored) << c.address;
  }
  EXPECT_EQ(read_file(servers_path(home.path())), before);
  EXPECT_FALSE(servers_add_preview(home.path(), "ftp://lab", std::nullopt, std::nullopt));
}

TEST(ServersFile, RefusalsKeepNothing) {
  TempDir home;
  EXPECT_EQ(servers_add(home.path(), "http://lab:8000/v1", std::nullopt, "sk-proj-abcdefghijklmnopqrstuvwx").error().text(),
            "--key-env takes the name of the environment variable that holds the key, such as LAB_KEY, never the key: "
            "tovrin keeps only the name");
  EXPECT_EQ(servers_add(home.path(), "http://lab:8000/v1", std::nullopt, "1LAB").error().text(),
            "1LAB isn't an environment variable's name: --key-env takes one such as LAB_KEY");
  EXPECT_FALSE(servers_add(home.path(), "http://u:p@lab/v1", std::nullopt, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(servers_path(home.path())));
}

TEST(ServersFile, ADamagedFileReadsEmptyAndIsNeverReplaced) {
  for (std::string damaged : {"{\"servers\":[{\"name\":\"a\",\"name\":\"b\",\"address\":\"x\"}]}",
                              "{\"servers\":[{\"name\":\"a\"}]}", "{\"servers\":[{\"name\":\"a\",\"address\":\"x\","
                                                                  "\"window\":4294967296}]}",
                              "not json"}) {
    TempDir home;
    auto path = home.write("code/servers.json", damaged);
    EXPECT_TRUE(servers_load(home.path()).servers.empty()) << damaged;
    auto added = servers_add(home.path(), "http://lab:8000/v1", std::nullopt, std::nullopt);
    ASSERT_FALSE(added) << damaged;
    EXPECT_TRUE(added.error().text().starts_with("couldn't keep your servers: " + path.string() + " can't be read ("))
        << added.error().text();
    EXPECT_FALSE(servers_allow_name(home.path(), "lab:8000")) << damaged;
    // The key's variable name is checked before the file is read.
    EXPECT_EQ(servers_add(home.path(), "http://lab:8000/v1", std::nullopt, "1LAB").error().text(),
              "1LAB isn't an environment variable's name: --key-env takes one such as LAB_KEY")
        << damaged;
    EXPECT_EQ(read_file(path), damaged);
  }
  TempDir home;
  home.write("code/servers.json", "{\"servers\":[{\"name\":\"a\",\"address\":\"x\",\"window\":null,\"extra\":1}],\"more\":2}");
  EXPECT_EQ(servers_load(home.path()).servers.size(), 1u);  // unknown keys are no damage
}

TEST(ServersFile, ANamedPipeOrFolderInItsPlaceIsNamedAndLeftAlone) {
  for (const std::string thing : {"fifo", "folder"}) {
    TempDir home;
    const auto path = home.path() / "code" / "servers.json";
    std::filesystem::create_directories(path.parent_path());
    if (thing == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path);
    }
    EXPECT_TRUE(servers_load(home.path()).servers.empty()) << thing;  // never waits on the pipe
    auto added = servers_add(home.path(), "http://lab:8000/v1", std::nullopt, std::nullopt);
    ASSERT_FALSE(added) << thing;
    EXPECT_EQ(added.error().text(),
              "couldn't keep your servers: " + path.string() + " can't be read (" +
                  (thing == "fifo" ? "a named pipe is in its place, not a regular file" : "Is a directory") +
                  "), so it stays as it is; mend it or move it away, then add the server again");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(),
              thing == "fifo" ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
}

TEST(ModelAdd, WordsAndRoots) {
  auto args = model_add_args("  http://lab/v1 --window +4096 --key-env LAB --window 0 ").value();
  EXPECT_EQ(args.address, "http://lab/v1");
  EXPECT_EQ(args.window, 0u);
  EXPECT_EQ(args.key_env, "LAB");
  EXPECT_EQ(model_add_args("").error().text(), "/model add ADDRESS adds your server: /model add http://192.168.1.20:8000/v1");
  EXPECT_EQ(model_add_args("a --fast").error().text(), "/model add takes an address, then --window N or --key-env NAME, not --fast");
  EXPECT_EQ(model_add_args("a --window").error().text(), "/model add takes an address, then --window N or --key-env NAME, not --window");
  // Leading zeros don't make a window too large.
  EXPECT_EQ(model_add_args("a --window 0000000000032768").value().window, 32768u);
  EXPECT_EQ(model_add_args("a --window +000004294967295").value().window, 4294967295u);
  for (std::string w : {"+", "-5", "4294967296", "12k", "00004294967296", "99999999999"})
    EXPECT_EQ(model_add_args("a --window " + w).error().text(), "--window takes a whole number, such as 32768, not " + w);
  EXPECT_EQ(server_root_address("http://10.0.0.5:8080/v1/"), "http://10.0.0.5:8080");
  EXPECT_EQ(server_root_address("http://10.0.0.5/api/v1?x=1"), "http://10.0.0.5/api?x=1");
}

}  // namespace
}  // namespace tovrin::places
