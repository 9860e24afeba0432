#include "internal/otelrecv/http_endpoint.h"

#include <gtest/gtest.h>

namespace tovra::otelrecv {
namespace {

TEST(HTTPEndpointTest, RouteCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/logs", "logs"},       {"/v1//logs", "logs"},     {"/v1/./logs", "logs"},   {"/v1/x/../logs", "logs"},
      {"/v1/%6Cogs", "logs"},     {"/v1/%6cogs", "logs"},    {"v1/traces", "traces"},  {"/v1/metrics", "metrics"},
      {"/v1/logs/", ""},          {"/v1%2Flogs", ""},        {"/V1/logs", ""},         {"/v1/logs%zz", ""},
      {"/../v1/logs", "logs"},    {"", ""},                  {"/v1/logs%", ""},
  };
  for (const auto& [path, want] : cases) {
    auto route = RoutePath(path);
    auto sig = route ? SignalOf(*route) : std::nullopt;
    EXPECT_EQ(sig ? std::string(*sig) : std::string(), want) << path;
  }
}

TEST(HTTPEndpointTest, LoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:4318", true}, {"127.0.0.2:4318", true}, {"[::1]:4318", true},     {"LOCALHOST", true},
      {"", true},               {"[::1]", true},          {"localhost:4318", true}, {"0.0.0.0:4318", false},
      {"localhost.", false},    {"192.168.1.5", false},   {"example.com", false},   {"[::ffff:127.0.0.1]:1", true},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(LoopbackHost(host), want) << host;
}

TEST(HTTPEndpointTest, ListenAddressesMustBeLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"127.0.0.1:4317", true}, {"LocalHost:4317", true}, {"127.0.0.2:1", true},
      {"[::1]:4317", true}, {"0.0.0.0:4317", false},  {"example.com:1", false}, {"4317", false},
  };
  for (const auto& [addr, ok] : cases) EXPECT_EQ(static_cast<bool>(RequireLoopback(addr)), ok) << addr;
  EXPECT_EQ(RequireLoopback("0.0.0.0:4317").error().Text(),
            "otelrecv: listen address \"0.0.0.0:4317\" is not loopback — the OTLP receiver authenticates senders "
            "only by the local process that owns the connection, so it must not be reachable from another host");
}

TEST(HTTPEndpointTest, RefusalTable) {
  EXPECT_EQ(RefusalOf(RefusalKind::kInFlightCap).status, 503);
  EXPECT_FALSE(RefusalOf(RefusalKind::kInFlightCap).closes);
  EXPECT_EQ(RefusalOf(RefusalKind::kBodyTooLarge).message, "payload too large");
  EXPECT_EQ(RefusalOf(static_cast<RefusalKind>(40)).status, 500);
}

}  // namespace
}  // namespace tovra::otelrecv
