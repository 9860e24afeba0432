#include "internal/dashboard/artifacts_api.h"

#include <memory>

#include <gtest/gtest.h>

#include "internal/dashboard/server_test_support.h"

namespace tovra::dashboard {
namespace {

using testing::ServerFixture;

class FakeInventory final : public ArtifactSnapshotter {
 public:
  explicit FakeInventory(ArtifactSnapshot s) : snap_(std::move(s)) {}
  ArtifactSnapshot Snapshot() override { return snap_; }

 private:
  ArtifactSnapshot snap_;
};

class ArtifactsRoute : public ServerFixture {
 protected:
  RecordedResponse Get() { return Do({.target = "/api/artifacts", .headers = {{"Authorization", Bearer()}}}); }
};

TEST_F(ArtifactsRoute, WithoutASourceItIsNeverAnEmptyInventory) {
  const RecordedResponse r = Get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"error\":\"artifact inventory not wired\",\"detail\":\"no reconciler attached; this is NOT an empty "
            "inventory\"}\n");
}

TEST_F(ArtifactsRoute, TheSnapshotAndItsCompletenessHeader) {
  struct Case {
    bool complete;
    bool header;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    srv_->SetArtifactSource(std::make_shared<FakeInventory>(ArtifactSnapshot{"{\"servers\":[],\"complete\":" +
                                                                                 std::string(c.complete ? "true" : "false") + "}",
                                                                             c.complete}));
    const RecordedResponse r = Get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.HasHeader("X-Tovra-Inventory-Complete"), c.header);
    if (c.header) EXPECT_EQ(r.Header("X-Tovra-Inventory-Complete"), "false");
    EXPECT_EQ(r.body, "{\"servers\":[],\"complete\":" + std::string(c.complete ? "true" : "false") + "}\n");
  }
  srv_->SetArtifactSource(nullptr);
  EXPECT_EQ(Get().status, 503);
}

}  // namespace
}  // namespace tovra::dashboard
