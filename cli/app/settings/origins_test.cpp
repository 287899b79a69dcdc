#include "cli/app/settings/origins.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovrin::app::central {
namespace {

TEST(AddressOrigin, ReadsAddressesAsBrowsersDo) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://tovrin.example", "https://tovrin.example:443"},
      {"https://tovrin.example:443/v1", "https://tovrin.example:443"},
      {"HTTPS://Tovrin.EXAMPLE:0443/", "https://tovrin.example:443"},
      {"  http://a.example:80/x  ", "http://a.example:80"},
      {"http://user:pw@a.example:9/", "http://a.example:9"},
      {"http:a.example", "http://a.example:80"},
      {"http:\\\\a.example\\x", "http://a.example:80"},
      {"http://127.1/", "http://127.0.0.1:80"},
      {"http://0x7f.1:81", "http://127.0.0.1:81"},
      {"http://[::1]:9663/", "http://[::1]:9663"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]:80"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]:80"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]:80"},
      {"http://%61.example/", "http://a.example:80"},
      {"ws://h", "ws://h:80"},
      {"wss://h", "wss://h:443"},
      {"ftp://h", "ftp://h:21"},
      {"foo://h:5/x", "foo://h:5"},
      {"foo://h/x", std::nullopt},
      {"not a url", std::nullopt},
      {"http://", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"http://a.example:99999/", std::nullopt},
      {"http://a.example:8x/", std::nullopt},
      {"http://a b.example/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://bücher.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(address_origin(c.address), c.origin) << c.address;
}

TEST(AddressOrigin, EntersEachOriginOnce) {
  for (int i = 0; i < 3; ++i) service_origin_note("http://127.0.0.2:8080/");
  service_origin_note("http://127.0.0.2:8080");
  service_origin_note("no address at all");
  auto origins = service_origins();
  EXPECT_EQ(std::count(origins.begin(), origins.end(), "http://127.0.0.2:8080"), 1);
  EXPECT_EQ(std::count(origins.begin(), origins.end(), std::string()), 0);
}

TEST(AddressOrigin, LoopbackHosts) {
  for (auto host : {"localhost", "127.0.0.1", "127.200.0.9", "[::1]"}) EXPECT_TRUE(loopback_host(host)) << host;
  for (auto host : {"127.example", "10.0.0.1", "[::2]", "localhost.example"}) EXPECT_FALSE(loopback_host(host)) << host;
}

}  // namespace
}  // namespace tovrin::app::central
