#include "internal/approval/platform/platform.h"

#include <gtest/gtest.h>

#include "internal/approval/presence/test_signer.h"
#include "internal/approval/presence/verify.h"
#include "internal/approval/presence_verifier.h"

namespace tovra::approval::platform {
namespace {

TEST(ApprovalPlatformTest, UnregisteredSlotsRefuse) {
  ResetApprovalPlatformForTest();
  ApprovalPlatform p = DefaultApprovalPlatform();
  auto ln = p.listener->ListenApproval("\\\\.\\pipe\\tovra-approval");
  ASSERT_FALSE(ln);
  EXPECT_EQ(ln.error().Text(), "approval: not supported on this platform yet");
  EXPECT_TRUE(Is(ln.error(), kErrNotSupported));
  EXPECT_TRUE(Is(p.peers->VerifyApprovalPeer(nullptr).error(), kErrNotSupported));
  EXPECT_TRUE(Is(p.sessions->SessionForPID(42).error(), kErrNotSupported));
  EXPECT_FALSE(p.sessions->ActiveUnlocked("1"));
  EXPECT_TRUE(Is(p.hook_peers->HookPeerCred(hookpipe::PeerIdentity{}, 1).error(), kErrNotSupported));
  EXPECT_TRUE(p.presence.empty());
  EXPECT_FALSE(p.require_attested);

  std::vector<int> order;
  RegisterApprovalPlatform([&](ApprovalPlatform& r) {
    order.push_back(1);
    r.require_attested = true;
  });
  RegisterApprovalPlatform([&](ApprovalPlatform&) { order.push_back(2); });
  EXPECT_TRUE(DefaultApprovalPlatform().require_attested);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ResetApprovalPlatformForTest();
}

TEST(ApprovalEndpointTest, Table) {
  EXPECT_EQ(ApprovalEndpointFor("\\\\.\\pipe\\tovra-hook"), "\\\\.\\pipe\\tovra-approval");
  EXPECT_EQ(ApprovalEndpointFor("/run/x/hook.sock"), "/run/x/approval.sock");
  EXPECT_EQ(ApprovalEndpointFor("hook.sock"), "approval.sock");
}

class Extra : public PresenceVerifier {
 public:
  Result<std::string> VerifyAllow(std::string_view, std::string_view, std::string_view, TimePoint, TimePoint,
                                  const Proof&) override {
    return std::string("polkit");
  }
};

TEST(PresenceRegistryTest, RoutesByAlgorithm) {
  PresenceRegistry none(nullptr, {});
  const TimePoint now{};
  auto rs = none.VerifyAllow("u", "id", std::string(32, 'c'), now, now, Proof{"RS256", "sig"});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().Text(), "approval: no presence key store (this machine is Deny-only)");
  auto odd = none.VerifyAllow("u", "id", std::string(32, 'c'), now, now, Proof{"EdDSA", "sig"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "presence: unknown algorithm");
  PresenceRegistry with(nullptr, {{"polkit", std::make_shared<Extra>()}});
  auto ok = with.VerifyAllow("u", "id", std::string(32, 'c'), now, now, Proof{"polkit", ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "polkit");
}

}  // namespace
}  // namespace tovra::approval::platform
