#include "internal/daemon/es_listener_wiring.h"

#include <gtest/gtest.h>

#include "internal/daemon/agentident_wiring.h"
#include "internal/daemon/service.h"
#include "internal/daemon/session_wiring.h"
#include "internal/eslistener/control.h"
#include "internal/eslistener/listener.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

TEST(ESListenerWiring, IdentificationSendsGoThroughTheIdleLink) {
  testutil::TempEnv env;
  DaemonParts parts;
  BuildESListener(parts, env.Path("data").string(), env.Path("config").string());
  ASSERT_TRUE(parts.es_link);
  cloud::DaemonConfig cfg;
  BuildAgentIdent(parts, &cfg);
  ASSERT_TRUE(parts.ident);
  const Status st = parts.ident->IdentControlSend(R"({"type":"track_root"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), eslistener::kErrNoControlPeer));
  EXPECT_EQ(parts.es_link->ControlDrops(), 1u);
  // No peer declares "track_root", so frames are not even sealed.
  EXPECT_FALSE(parts.ident->ExtensionTracksRoots());
}

TEST(ESListenerWiring, ServiceSlotStartsAndStopsTheIdleLink) {
  testutil::TempEnv env;
  DaemonParts parts;
  BuildESListenerService(parts, nullptr, env.Path("data").string());
  EXPECT_FALSE(parts.es_listener) << "no listener, no service";
  BuildESListener(parts, env.Path("data").string(), env.Path("config").string());
  cloud::DaemonConfig cfg;
  BuildESListenerService(parts, &cfg, env.Path("data").string());
  ASSERT_TRUE(parts.es_listener);
  ASSERT_TRUE(parts.es_listener->Start(task::Background()));
  ASSERT_TRUE(parts.es_listener->Stop());
  EXPECT_TRUE(parts.es_link->Events().Closed());
  EXPECT_TRUE(parts.es_link->ESHeartbeats().Closed());
}

}  // namespace
}  // namespace tovra::daemon
