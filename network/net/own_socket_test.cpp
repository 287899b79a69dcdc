// This computer's socket: where it lives, what is in its way, and who may use it.
#include "network/net/own_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "testing/run.hpp"

namespace tovrin::net {
namespace {

std::shared_ptr<http::Router> hello_router() {
  auto r = std::make_shared<http::Router>();
  r->add("GET", "/v1/models", [](http::ServerRequest) -> Task<http::ServerResponse> {
    co_return http::text_response(200, "hello from this computer");
  });
  return r;
}

TEST(HostSocketPath, MovesToTmpOnlyPastOneHundredAndThreeBytes) {
  testing::TempDir dir;
  std::string base = dir.path().string() + "/";
  // base + name + "/host.sock" (10 bytes) makes exactly 103 bytes.
  std::string name(103 - base.size() - 10, 'h');
  auto exact = std::filesystem::path(base + name);
  auto longer = std::filesystem::path(base + name + "x");
  auto at_exact = host_socket_path(exact);
  ASSERT_TRUE(at_exact);
  EXPECT_EQ(at_exact->native().size(), 103u);
  EXPECT_EQ(*at_exact, exact / "host.sock");
  auto moved = host_socket_path(longer);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->parent_path(), "/tmp/tovrin-" + std::to_string(getuid()));
  EXPECT_EQ(moved->filename().native().size(), 16u + 5u);
  EXPECT_EQ(host_socket_path(longer), moved);  // the same home, the same name
  EXPECT_NE(host_socket_path(std::filesystem::path(base + name + "y")), moved);
  struct stat st{};
  ASSERT_EQ(lstat(moved->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

class OwnSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(OwnSocketTest, AFileInTheWayStopsTheOpeningAndIsLeftAlone) {
  testing::TempDir dir;
  auto path = dir.write("host.sock", "mine");
  auto r = open_host_socket(rt->executor(), path, hello_router());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), path.string() +
                                  " is in the way of this computer's socket for its own requests, and it isn't one: "
                                  "move it, then start hosting again");
  EXPECT_EQ(testing::read_file(path), "mine");
}

TEST_F(OwnSocketTest, ASocketLeftBehindIsReplacedAndAnswers) {
  testing::TempDir dir;
  auto path = dir.path() / "home" / "host.sock";
  std::filesystem::create_directories(path.parent_path());
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(stale);
  auto opened = open_host_socket(rt->executor(), path, hello_router());
  ASSERT_TRUE(opened) << opened.error().text();
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto client = own_socket_client(rt->executor(), path);
  auto r = rt->block_on([&]() -> Task<Result<http::Response>> {
    http::Request req;
    req.url = std::string(kOwnSocketBase) + "/models";
    co_return co_await client.fetch(req);
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello from this computer");
  opened->stop();
}

// A body past the socket's limit is refused from the request's head: no route
// sees it. One within the limit reaches its route.
TEST_F(OwnSocketTest, ABodyPastTheLimitIsRefusedBeforeAnyRoute) {
  testing::TempDir dir;
  auto path = dir.path() / "home" / "host.sock";
  auto router = std::make_shared<http::Router>();
  auto reached = std::make_shared<std::atomic<int>>(0);
  router->add("POST", "/v1/chat/completions", [reached](http::ServerRequest request) -> Task<http::ServerResponse> {
    reached->fetch_add(1);
    co_return http::text_response(200, std::to_string(request.body.size()));
  });
  auto opened = open_host_socket(rt->executor(), path, router, 1024);
  ASSERT_TRUE(opened) << opened.error().text();
  auto client = own_socket_client(rt->executor(), path);
  const auto post = [&](std::size_t bytes) {
    return rt->block_on([&]() -> Task<Result<http::Response>> {
      http::Request req;
      req.method = "POST";
      req.url = std::string(kOwnSocketBase) + "/chat/completions";
      req.body = std::string(bytes, 'x');
      co_return co_await client.fetch(req);
    }());
  };
  auto over = post(1025);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(reached->load(), 0);
  auto within = post(1024);
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->status, 200);
  EXPECT_EQ(within->body, "1024");
  EXPECT_EQ(reached->load(), 1);
  opened->stop();
}

TEST_F(OwnSocketTest, AnotherUsersProcessIsDisconnectedWithoutAWord) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  auto path = dir.path() / "home" / "host.sock";
  auto opened = open_host_socket(rt->executor(), path, hello_router());
  ASSERT_TRUE(opened) << opened.error().text();
  // Let anyone reach the file, as a changed mode would.
  chmod(dir.path().c_str(), 0755);
  chmod(path.parent_path().c_str(), 0755);
  chmod(path.c_str(), 0666);
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls here: the parent has threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
    const char req[] = "GET /v1/models HTTP/1.1\r\nhost: this-computer\r\n\r\n";
    (void)!send(fd, req, sizeof req - 1, MSG_NOSIGNAL);  // the socket may be closed already
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    _exit(n <= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: couldn't become another user, 3: couldn't connect";
  opened->stop();
}

}  // namespace
}  // namespace tovrin::net
