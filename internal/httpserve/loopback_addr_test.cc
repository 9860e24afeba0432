#include "internal/httpserve/loopback_addr.h"

#include <gtest/gtest.h>

namespace tovra::httpserve {
namespace {

TEST(ParseLoopbackAddr, OnlyLiteralLoopbackAddressesWithAPortPass) {
  struct Case {
    std::string addr;
    const Sentinel* fails;  // nullptr: accepted
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:6060", nullptr, "127.0.0.1", 6060},
      {"127.0.0.1:0", nullptr, "127.0.0.1", 0},
      {"127.45.6.7:65535", nullptr, "127.45.6.7", 65535},
      {"[::1]:8080", nullptr, "::1", 8080},
      {"0.0.0.0:6060", &kErrNotLoopback},
      {"192.168.1.10:6060", &kErrNotLoopback},
      {"128.0.0.1:6060", &kErrNotLoopback},
      {"[::]:6060", &kErrNotLoopback},
      {"[::ffff:127.0.0.1]:6060", &kErrNotLoopback},
      {"localhost:6060", &kErrNotLoopback},
      {"example.com:80", &kErrNotLoopback},
      {":6060", &kErrBadAddress},
      {"127.0.0.1", &kErrBadAddress},
      {"127.0.0.1:", &kErrBadAddress},
      {"127.0.0.1:65536", &kErrBadAddress},
      {"127.0.0.1:+80", &kErrBadAddress},
      {"127.0.0.1:123456", &kErrBadAddress},
      {"::1:80", &kErrBadAddress},
      {"[::1]80", &kErrBadAddress},
      {"", &kErrBadAddress},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto got = ParseLoopbackAddr(tc.addr);
    if (tc.fails != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *tc.fails)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->host, tc.host);
    EXPECT_EQ(got->port, tc.port);
    EXPECT_EQ(FormatAddr(got->host, got->port), tc.addr);
  }
}

TEST(ParseLoopbackAddr, TheRefusalNamesTheAddress) {
  auto got = ParseLoopbackAddr("0.0.0.0:6060");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "httpserve: listen address \"0.0.0.0:6060\" is not a loopback address");
}

}  // namespace
}  // namespace tovra::httpserve
