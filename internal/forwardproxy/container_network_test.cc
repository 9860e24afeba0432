#include "internal/forwardproxy/container_network.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/forwardproxy/proxy.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::forwardproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

netaddr::Prefix P(std::string_view s) { return netaddr::Masked(*netaddr::ParsePrefix(s)); }
netaddr::Addr A(std::string_view s) { return *netaddr::ParseAddr(s); }

void Write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}
std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
std::string Logs() {
  std::string all;
  for (const auto& l : log::RecentLines(500)) all += l + "\n";
  return all;
}

TEST(ContainerKernelRules, RefusedOnThisPlatform) {
  auto st = ReinstallRules(EgressRuleSet{{A("1.1.1.1")}, {P("10.0.0.0/8")}, {}, {9090}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nftables: egress rules exist only on linux");
}

TEST(ParseResolvConf, NameserversInOrder) {
  const auto got = ParseResolvConf(
      "# comment\nsearch example.org\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\nnameserver ::ffff:198.51.100.1\n"
      "nameserver not-an-ip\nnameserver 192.0.2.53\n  nameserver   203.0.113.9  \noptions ndots:5\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(netaddr::ToString(got[0]), "192.0.2.53");
  EXPECT_EQ(netaddr::ToString(got[1]), "fe80::1");
  EXPECT_EQ(netaddr::ToString(got[2]), "198.51.100.1");
  EXPECT_TRUE(got[2].v4);
  EXPECT_EQ(netaddr::ToString(got[3]), "203.0.113.9");
}

TEST(DefaultGateways, FromTheRoutingTables) {
  testutil::TempEnv env;
  Write(env.Path("route"),
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
  Write(env.Path("ipv6_route"),
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003 eth0\n"
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001 eth0\n");
  const auto gws = DefaultGateways(env.Path("route").string(), env.Path("ipv6_route").string());
  EXPECT_EQ(GatewayString(gws), "172.17.0.1,fe80::1");
  EXPECT_TRUE(DefaultGateways(env.Path("none").string(), env.Path("none6").string()).empty());
  EXPECT_EQ(GatewayString({}), "none");
}

TEST(ReinstallRequest, PathAndFile) {
  EXPECT_EQ(ReinstallRequestPathFor("/run/tovra-init/control.sock"), "/run/tovra-init/reinstall/request.json");
  testutil::TempEnv env;
  std::filesystem::create_directories(env.Path("reinstall"));
  const std::string path = env.Path("reinstall/request.json").string();
  struct Case {
    std::string digest, pack, sig, key;
    std::string want;  // the file, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"sha256:ab", "PACK", "sig", "k1", R"({"digest":"sha256:ab","pack_b64":"UEFDSw==","signature":"sig","signing_key_id":"k1"})",
       true},
      {"sha256:ab", "PACK", "sig", "", R"({"digest":"sha256:ab","pack_b64":"UEFDSw==","signature":"sig"})", true},
      {"", "PACK", "sig", "k", "initcontainer: reinstall request needs digest, pack and signature", false},
      {"d", "", "sig", "k", "initcontainer: reinstall request needs digest, pack and signature", false},
      {"d", "PACK", "", "k", "initcontainer: reinstall request needs digest, pack and signature", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    Status st = WriteReinstallRequest(path, c.digest, c.pack, c.sig, c.key);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.want;
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    EXPECT_EQ(Read(path), c.want);
    struct stat sb{};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
}

// A stand-in for PID 1's control socket: reads the opcode to its end and
// answers with the given bytes (none: closes).
class FakePID1 {
 public:
  FakePID1(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got_.append(buf, static_cast<std::size_t>(n));
      if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakePID1() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& Got() {
    thread_.join();
    thread_ = std::thread([] {});
    return got_;
  }

 private:
  int fd_;
  std::string answer_, got_;
  std::thread thread_;
};

TEST(RequestReinstallViaPID1, Table) {
  testutil::TempEnv env;
  std::filesystem::create_directories(env.Path("run/reinstall"));
  const std::string sock = env.Path("run/control.sock").string();
  struct Case {
    std::string answer;
    std::string want_error;  // empty: acknowledged
  };
  for (const Case& c : std::vector<Case>{{"\n", ""},
                                         {"x", "reinstall not acknowledged by PID 1: unexpected byte 'x'"},
                                         {"", "reinstall not acknowledged by PID 1 (it refused or failed; see the "
                                              "tovra-init log): "}}) {
    std::filesystem::remove(sock);
    FakePID1 pid1(sock, c.answer);
    Status st = RequestReinstallViaPID1(sock, "sha256:ab", "PACK", "sig", "k1");
    EXPECT_EQ(pid1.Got(), "reinstall-rules\n");
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr(c.want_error));
    }
    EXPECT_THAT(Read(env.Path("run/reinstall/request.json")), HasSubstr(R"("pack_b64":"UEFDSw==")"));
  }
  std::filesystem::remove(sock);
  Status st = RequestReinstallViaPID1(sock, "d", "p", "s", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("dial control socket " + sock + ": "));
}

std::unique_ptr<Proxy> NewProxy() {
  Options opts;
  opts.port = 0;
  opts.threads = 1;
  opts.profile = std::string(kProfileContainer);
  DiscoveryEnv env = ProcessDiscoveryEnv();
  env.getenv = [](std::string_view) { return std::string(); };
  opts.discovery_env = env;
  auto p = Proxy::New(std::move(opts));
  return p ? std::move(*p) : nullptr;
}

TEST(ContainerNetworkRecord, WithoutARecordEverythingIsANoOp) {
  auto proxy = NewProxy();
  ContainerNetwork cn;
  int calls = 0;
  cn.SetReinstallerForTest([&](const auto&) -> Status {
    ++calls;
    return {};
  });
  EXPECT_TRUE(cn.ApplyPrivatePolicy(*proxy, "allow", {}));
  cn.RetryKernelRules();
  cn.NoteAdoptedArtifact("d", "p", "s", "k");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(cn.Snapshot().exists);
  EXPECT_TRUE(proxy->AllowPrivate().empty());
}

TEST(ContainerNetworkRecord, PostureChangesReinstallAndFailuresRetry) {
  log::ResetForTesting();
  auto proxy = NewProxy();
  ContainerNetwork cn;
  cn.Set({}, {A("172.17.0.1")}, {9090, 9091}, "");
  std::vector<std::vector<netaddr::Prefix>> installs;
  bool fail = false;
  cn.SetReinstallerForTest([&](const std::vector<netaddr::Prefix>& l) -> Status {
    installs.push_back(l);
    if (fail) return Fail(Error("boom"));
    return {};
  });
  // First posture: the gate takes it, the kernel already has it.
  ASSERT_TRUE(cn.ApplyPrivatePolicy(*proxy, "restrict", {"198.18.0.10/24"}));
  EXPECT_EQ(proxy->AllowPrivate(), std::vector<netaddr::Prefix>{P("198.18.0.0/24")});
  EXPECT_TRUE(installs.empty());
  EXPECT_THAT(Logs(), HasSubstr("container pack: private-network posture \"restrict\": 1 exemption(s) "
                                "[198.18.0.0/24] on the gate (kernel rules installed by tovra-init from the same "
                                "pack; gateway 172.17.0.1)"));
  // The same again: nothing.
  ASSERT_TRUE(cn.ApplyPrivatePolicy(*proxy, "restrict", {"198.18.0.10/24"}));
  EXPECT_TRUE(installs.empty());
  // Another list: re-installed; a failure leaves the table dirty but the
  // pack stands and the gate holds the new set.
  fail = true;
  ASSERT_TRUE(cn.ApplyPrivatePolicy(*proxy, "restrict", {"198.18.1.0/24"}));
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], std::vector<netaddr::Prefix>{P("198.18.1.0/24")});
  EXPECT_TRUE(cn.Snapshot().kernel_dirty);
  EXPECT_EQ(proxy->AllowPrivate(), std::vector<netaddr::Prefix>{P("198.18.1.0/24")});
  EXPECT_THAT(Logs(), HasSubstr("CHANGED the exemption set to 1 entr(ies) [198.18.1.0/24]"));
  EXPECT_THAT(Logs(), HasSubstr("container pack: kernel rules NOT re-installed (boom)"));
  // The heartbeat's retry succeeds and cleans the table.
  fail = false;
  cn.RetryKernelRules();
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_FALSE(cn.Snapshot().kernel_dirty);
  cn.RetryKernelRules();
  EXPECT_EQ(installs.size(), 2u);
  // An invalid posture refuses the pack: the gate keeps its set.
  auto bad = cn.ApplyPrivatePolicy(*proxy, "restrict", {"169.254.0.0/24"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("overlaps the always-refused range 169.254.0.0/16"));
  EXPECT_EQ(proxy->AllowPrivate(), std::vector<netaddr::Prefix>{P("198.18.1.0/24")});
  // The same set while dirty re-installs.
  fail = true;
  ASSERT_TRUE(cn.ApplyPrivatePolicy(*proxy, "", {}));  // env is empty: the set empties
  fail = false;
  ASSERT_TRUE(cn.ApplyPrivatePolicy(*proxy, "", {}));
  EXPECT_THAT(Logs(), HasSubstr("container pack: exemption set unchanged (0 entr(ies) []) but the kernel table is "
                                "still dirty from a failed re-install; re-installing"));
  EXPECT_FALSE(cn.Snapshot().kernel_dirty);
}

TEST(ContainerNetworkRecord, TheRuleInstallFallsBackToPID1) {
  testutil::TempEnv env;
  Write(env.Path("resolv.conf"), "nameserver 192.0.2.53\n");
  auto proxy = NewProxy();
  ContainerNetwork cn;
  cn.SetResolvConfPathForTest(env.Path("resolv.conf").string());
  EgressRuleSet seen;
  cn.SetDirectInstallForTest([&](const EgressRuleSet& r) {
    seen = r;
    return ReinstallRules(r);
  });
  cn.Set({}, {A("172.17.0.1")}, {9090, 0, 70000}, "");
  auto st = cn.ReinstallContainerRules({P("198.18.0.0/24")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "direct re-install: nftables: egress rules exist only on linux (and no PID 1 control socket or adopted "
            "artifact to fall back to)");
  EXPECT_EQ(GatewayString(seen.resolvers), "192.0.2.53");
  EXPECT_EQ(seen.daemon_ports, std::vector<std::uint16_t>{9090});
  EXPECT_EQ(seen.exemptions, std::vector<netaddr::Prefix>{P("198.18.0.0/24")});

  std::filesystem::create_directories(env.Path("run/reinstall"));
  const std::string sock = env.Path("run/control.sock").string();
  cn.Set({}, {}, {9090}, sock);
  cn.NoteAdoptedArtifact("sha256:ab", "PACK", "sig", "");
  {
    FakePID1 pid1(sock, "\n");
    EXPECT_TRUE(cn.ReinstallContainerRules({}));
  }
  std::filesystem::remove(sock);
  st = cn.ReinstallContainerRules({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("direct re-install: nftables: egress rules exist only on linux; via PID 1: "
                                           "dial control socket "));
}

}  // namespace
}  // namespace tovra::forwardproxy
