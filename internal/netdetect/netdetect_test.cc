#include "internal/netdetect/netdetect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::netdetect {
namespace {

std::vector<std::uint8_t> V4(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}
std::vector<std::uint8_t> Mapped(int a, int b, int c, int d) {
  std::vector<std::uint8_t> v(16, 0);
  v[10] = v[11] = 0xff;
  v[12] = static_cast<std::uint8_t>(a);
  v[13] = static_cast<std::uint8_t>(b);
  v[14] = static_cast<std::uint8_t>(c);
  v[15] = static_cast<std::uint8_t>(d);
  return v;
}

// A machine made of fakes: nothing real runs, nothing is sent.
struct FakeMachine {
  std::vector<Interface> ifaces;
  bool list_fails = false;
  std::string status_output;
  bool status_fails = false;
  std::vector<Command> runs;
  int interface_calls = 0;

  System Make(std::string os = "linux") {
    System s;
    s.os = std::move(os);
    s.interfaces = [this]() -> Result<std::vector<Interface>> {
      ++interface_calls;
      if (list_fails) return Fail("no interfaces");
      return ifaces;
    };
    s.hostname = [] { return std::string("os-host"); };
    s.run = [this](const Command& c) -> Result<std::string> {
      runs.push_back(c);
      if (status_fails) return Fail(kErrTimeLimit);
      return status_output;
    };
    s.tailscale_path = [] { return std::string("/fake/tailscale"); };
    s.lan_address = [] { return std::string("192.168.1.5"); };
    return s;
  }
};

TEST(IsTailscaleCGNAT, Range) {
  EXPECT_TRUE(IsTailscaleCGNAT(V4(100, 64, 0, 0)));
  EXPECT_TRUE(IsTailscaleCGNAT(V4(100, 127, 255, 255)));
  EXPECT_TRUE(IsTailscaleCGNAT(Mapped(100, 101, 102, 103)));
  EXPECT_FALSE(IsTailscaleCGNAT(V4(100, 63, 255, 255)));
  EXPECT_FALSE(IsTailscaleCGNAT(V4(100, 128, 0, 1)));
  EXPECT_FALSE(IsTailscaleCGNAT(V4(10, 64, 0, 1)));
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 100;
  v6[1] = 64;
  EXPECT_FALSE(IsTailscaleCGNAT(v6));
  EXPECT_FALSE(IsTailscaleCGNAT(std::vector<std::uint8_t>{100, 64, 0}));
}

TEST(CountsAsTailscale, PerSystem) {
  EXPECT_TRUE(CountsAsTailscale("tailscale0", "linux"));
  EXPECT_FALSE(CountsAsTailscale("utun3", "linux"));
  EXPECT_TRUE(CountsAsTailscale("utun3", "darwin"));
  EXPECT_FALSE(CountsAsTailscale("tailscale0", "darwin"));
  EXPECT_TRUE(CountsAsTailscale("tailscale0", "windows"));
  EXPECT_TRUE(CountsAsTailscale("utun0", "windows"));
  EXPECT_FALSE(CountsAsTailscale("tailscale1", "windows"));
  EXPECT_FALSE(CountsAsTailscale("eth0", "windows"));
}

TEST(DetectTailscale, TakesTheFirstCGNATAddressOfACountingInterface) {
  FakeMachine m;
  m.ifaces = {{"eth0", {V4(100, 64, 1, 1)}},
              {"tailscale0", {V4(192, 168, 1, 5), Mapped(100, 101, 102, 103), V4(100, 100, 100, 100)}}};
  m.status_output = R"({"Version":"1","Self":{"DNSName":"box.tail1234.ts.net.","HostName":"box"}})";
  auto ts = DetectTailscale(m.Make());
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->ip, "100.101.102.103");
  EXPECT_EQ(ts->name, "box.tail1234.ts.net");
  ASSERT_EQ(m.runs.size(), 1u);
  EXPECT_EQ(m.runs[0].path, "/fake/tailscale");
  EXPECT_EQ(m.runs[0].args, (std::vector<std::string>{"status", "--json"}));
  EXPECT_EQ(m.runs[0].time_limit, std::chrono::milliseconds(1000));
}

TEST(DetectTailscale, NothingFound) {
  FakeMachine m;
  m.ifaces = {{"utun2", {V4(100, 128, 0, 1)}}, {"wlan0", {V4(100, 64, 0, 9)}}};
  EXPECT_FALSE(DetectTailscale(m.Make("darwin")).has_value());
  EXPECT_TRUE(m.runs.empty());
  m.list_fails = true;
  EXPECT_FALSE(DetectTailscale(m.Make()).has_value());
}

TEST(DetectTailscale, StatusFailureLeavesTheNameEmpty) {
  FakeMachine m;
  m.ifaces = {{"tailscale0", {V4(100, 101, 102, 103)}}};
  m.status_fails = true;
  auto ts = DetectTailscale(m.Make());
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->ip, "100.101.102.103");
  EXPECT_EQ(ts->name, "");
}

TEST(DNSNameFromStatus, Shapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"Self":{"DNSName":"a.b.ts.net."}})", "a.b.ts.net"},
      {R"({"Self":{"DNSName":"a.b.ts.net"}})", "a.b.ts.net"},
      {R"({"Self":{"DNSName":"a.."}})", "a."},
      {R"({"self":{"dnsname":"folded."}})", "folded"},
      {R"({"Self":{"DNSName":""}})", ""},
      {R"({"Self":{"DNSName":5}})", ""},
      {R"({"Self":"x"})", ""},
      {R"({"Self":null})", ""},
      {R"({})", ""},
      {R"([])", ""},
      {R"(null)", ""},
      {R"({"Self":{"DNSName":"x."}} trailing)", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DNSNameFromStatus(c.in), c.want) << c.in;
}

TEST(HostNetwork, PrefersTailscale) {
  FakeMachine m;
  m.ifaces = {{"tailscale0", {V4(100, 101, 102, 103), V4(192, 168, 1, 5)}}};
  m.status_output = R"({"Self":{"DNSName":"box.ts.net."}})";
  auto got = HostNetwork(std::nullopt, m.Make());
  EXPECT_EQ(got.ip, "100.101.102.103");
  EXPECT_EQ(got.hostname, "box.ts.net");
  got = HostNetwork(true, m.Make());
  EXPECT_EQ(got.ip, "100.101.102.103");
}

TEST(HostNetwork, EmptyTailscaleNameFallsBackToTheOSName) {
  FakeMachine m;
  m.ifaces = {{"tailscale0", {V4(100, 101, 102, 103)}}};
  m.status_output = R"({"Self":{"DNSName":""}})";
  auto got = HostNetwork(std::nullopt, m.Make());
  EXPECT_EQ(got.ip, "100.101.102.103");
  EXPECT_EQ(got.hostname, "os-host");
}

TEST(HostNetwork, FlagOffSkipsTheInterfaces) {
  FakeMachine m;
  m.ifaces = {{"tailscale0", {V4(100, 101, 102, 103)}}};
  auto got = HostNetwork(false, m.Make());
  EXPECT_EQ(m.interface_calls, 0);
  EXPECT_TRUE(m.runs.empty());
  EXPECT_EQ(got.ip, "192.168.1.5");
  EXPECT_EQ(got.hostname, "os-host");
}

TEST(HostNetwork, NoNetworkAtAll) {
  FakeMachine m;
  m.list_fails = true;
  System s = m.Make();
  s.lan_address = [] { return std::string(); };
  auto got = HostNetwork(std::nullopt, s);
  EXPECT_EQ(got.ip, "");
  EXPECT_EQ(got.hostname, "os-host");
}

TEST(LocalAddressToward, LoopbackOnly) {
  EXPECT_EQ(LocalAddressToward("127.0.0.1", 53), "127.0.0.1");
  EXPECT_EQ(LocalAddressToward("not an ip", 53), "");
  EXPECT_EQ(LocalAddressToward("::1", 53), "");
}

TEST(Default, RealMachinePartsThatSendNothing) {
  System s = Default();
  EXPECT_EQ(s.os, "linux");
  // Listing interfaces and reading the host name send nothing.
  auto ifaces = s.interfaces();
  ASSERT_TRUE(ifaces.has_value());
  bool has_lo = false;
  for (const auto& i : *ifaces) has_lo = has_lo || i.name == "lo";
  EXPECT_TRUE(has_lo);
  EXPECT_FALSE(s.hostname().empty());
}

}  // namespace
}  // namespace tovra::netdetect
