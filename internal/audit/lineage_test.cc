#include "internal/audit/lineage.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/anchors.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/rotation_files.h"
#include "internal/json/writer.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

crypto::KeyPair NewKey() {
  auto k = crypto::GenerateKeyPair();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

Entry Row(std::string method) {
  Entry e;
  e.timestamp = "2025-02-01T08:00:00.125Z";
  e.server_name = "test";
  e.direction = "event";
  e.method = std::move(method);
  e.verdict = "observed";
  return e;
}

RowBuilder Fixed(Entry e) {
  return [e](std::string_view) -> Result<Entry> { return e; };
}

constexpr std::string_view kAfterMsg =
    "signed by a retired key AFTER its successor's first row — the cutover window admits only the crash-window rows "
    "between handoff and promote";
constexpr std::string_view kNotVouchedMsg =
    "signed by an archived retired key whose succession is NOT vouched — no device_key_rotated handoff row signed by "
    "that key exists in the chain";
constexpr std::string_view kOutsideMsg =
    "signed with a key outside the vouched lineage (not the host key, not a vouched retired key)";
constexpr std::string_view kUnreadableMsg =
    "device_key_rotated handoff row with an unreadable payload — a custody transfer that names no successor is "
    "treated as tampering, not skipped";

// A log whose signing key rotated from old_key to new_key: rows 1-2 by the old
// key, row 3 the handoff it signed, row 4 a crash-window row still signed by
// it, rows 5-6 by the successor.
struct RotatedLog {
  testutil::TempEnv env;
  std::string data = env.Path("data").string();
  crypto::KeyPair old_key = NewKey();
  crypto::KeyPair new_key = NewKey();
  std::shared_ptr<DB> db;

  RotatedLog() {
    auto opened = OpenDB(data);
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    db->SetSigner(old_key.private_key.view(), old_key.public_key, "");
    EXPECT_TRUE(db->InsertAtomic(Fixed(Row("r1"))));
    EXPECT_TRUE(db->InsertAtomic(Fixed(Row("r2"))));
    // The rotation commits: the retiring key signs the handoff, then the
    // successor takes over and the retiring public key is archived.
    auto id = db->InsertAtomicSync(Fixed(HandoffEntry(
        {.new_pubkey = new_key.public_key, .binding_id = "bind-2", .reason = ""}, std::chrono::system_clock::now())));
    EXPECT_TRUE(id.has_value());
    EXPECT_EQ(*id, 3);
    EXPECT_TRUE(db->InsertAtomic(Fixed(Row("r4-crash-window"))));
    db->Flush();
    db->SetSigner(new_key.private_key.view(), new_key.public_key, "");
    EXPECT_TRUE(crypto::ArchiveRetiredPub(data, old_key.public_key, std::chrono::system_clock::now()));
    EXPECT_TRUE(db->InsertAtomic(Fixed(Row("r5"))));
    EXPECT_TRUE(db->InsertAtomic(Fixed(Row("r6"))));
    db->Flush();
  }
  ~RotatedLog() { (void)db->Close(); }

  // The archived retired keys, as the verifier reads them from the key store.
  std::vector<std::string> Retired() {
    std::vector<std::string> keys;
    for (const auto& f : fs::directory_iterator(crypto::RetiredKeysDir(data))) {
      keys.push_back(testutil::ReadFile(f.path()));
    }
    return keys;
  }

  VerifyResult VerifyWith(const std::vector<std::string>& retired) {
    auto snap = BeginReadSnapshot(*db);
    EXPECT_TRUE(snap.has_value());
    auto handoffs = CollectHandoffsSnapshot(*snap);
    EXPECT_TRUE(handoffs.has_value());
    LineageChecker checker(new_key.public_key, retired, *handoffs);
    auto r = VerifyChainSnapshot(*snap, checker);
    EXPECT_TRUE(r.has_value());
    (void)snap->Close();
    return *r;
  }

  void WriteSignedBy(const crypto::KeyPair& k, Entry e) {
    db->SetSigner(k.private_key.view(), k.public_key, "");
    EXPECT_TRUE(db->InsertAtomic(Fixed(std::move(e))));
    db->Flush();
  }
};

TEST(Lineage, RotationVerifiesWithNoForeignLine) {
  RotatedLog log;
  VerifyResult r = log.VerifyWith(log.Retired());
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.foreign_rows, 0);
  EXPECT_TRUE(r.key_pinned);
  EXPECT_TRUE(r.FullyVerified());

  // The host key alone calls every row of the retiring key foreign.
  auto snap = BeginReadSnapshot(*log.db);
  ASSERT_TRUE(snap.has_value());
  StaticKeyChecker only_host(log.new_key.public_key);
  auto s = VerifyChainSnapshot(*snap, only_host);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->foreign_rows, 4);
}

TEST(Lineage, HandoffRowAsWritten) {
  RotatedLog log;
  auto row = GetByID(*log.db, 3);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->method, "device_key_rotated");
  EXPECT_EQ(row->server_name, "tovra-daemon");
  EXPECT_EQ(row->direction, "system");
  EXPECT_EQ(row->verdict, "info");
  EXPECT_EQ(row->public_key, log.old_key.public_key);
  EXPECT_TRUE(SignedRow::Of(*row).Verify(row->signature, log.old_key.public_key));
  EXPECT_EQ(*row->arguments_json, EncodeHandoffPayload({log.new_key.public_key, "bind-2", "cadence"}));
  EXPECT_TRUE(row->arguments_json->starts_with("{\"new_pubkey\":\"-----BEGIN PUBLIC KEY-----\\n"));
  EXPECT_TRUE(row->arguments_json->ends_with("\",\"binding_id\":\"bind-2\",\"reason\":\"cadence\"}"));

  auto handoffs = CollectHandoffs(*log.db);
  ASSERT_TRUE(handoffs.has_value());
  ASSERT_EQ(handoffs->size(), 1u);
  EXPECT_EQ((*handoffs)[0].row_id, 3);
  EXPECT_EQ((*handoffs)[0].binding_id, "bind-2");
  EXPECT_TRUE(PemTrimEqual((*handoffs)[0].signer_pub, log.old_key.public_key));
  EXPECT_TRUE(PemTrimEqual((*handoffs)[0].new_pubkey, log.new_key.public_key));
}

TEST(Lineage, RetiredKeyAfterItsSuccessorIsRefused) {
  RotatedLog log;
  log.WriteSignedBy(log.old_key, Row("r7-late"));
  VerifyResult r = log.VerifyWith(log.Retired());
  EXPECT_THAT(r.problems, ElementsAre("FOREIGN key on entry #7 — " + std::string(kAfterMsg)));
  EXPECT_FALSE(r.Chained());
}

TEST(Lineage, KeysOutsideTheLineage) {
  RotatedLog log;
  // Without the archive the old key is nobody's: rows 1-4 are outside.
  VerifyResult none = log.VerifyWith({});
  EXPECT_EQ(none.foreign_rows, 4);
  EXPECT_EQ(none.problems[0], "FOREIGN key on entry #1 — " + std::string(kOutsideMsg));

  // An archived key that never wrote a handoff is not vouched.
  crypto::KeyPair other = NewKey();
  log.WriteSignedBy(other, Row("r7-other"));
  std::vector<std::string> retired = log.Retired();
  VerifyResult r = log.VerifyWith(retired);
  EXPECT_THAT(r.problems, ElementsAre("FOREIGN key on entry #7 — " + std::string(kOutsideMsg)));
  retired.push_back(other.public_key);
  r = log.VerifyWith(retired);
  EXPECT_THAT(r.problems, ElementsAre("FOREIGN key on entry #7 — " + std::string(kNotVouchedMsg)));
}

TEST(Lineage, SecondHandoffAndUnreadablePayloads) {
  RotatedLog log;
  log.WriteSignedBy(log.old_key, HandoffEntry({NewKey().public_key, "bind-3", "fork"}, std::chrono::system_clock::now()));
  Entry broken = Row("device_key_rotated");
  broken.arguments_json = "{not json";
  log.WriteSignedBy(log.new_key, broken);
  Entry no_binding = Row("device_key_rotated");
  no_binding.arguments_json = R"({"new_pubkey":"x"})";
  log.WriteSignedBy(log.new_key, no_binding);
  Entry absent = Row("device_key_rotated");
  absent.arguments_json.reset();
  log.WriteSignedBy(log.new_key, absent);

  VerifyResult r = log.VerifyWith(log.Retired());
  ASSERT_EQ(r.problems.size(), 4u);
  EXPECT_EQ(r.problems[0],
            "FOREIGN key on entry #7 — SECOND device_key_rotated handoff signed by one key (first at row #3) — an "
            "in-chain fork: a retired key may vouch for exactly one successor");
  EXPECT_EQ(r.problems[1], "FOREIGN key on entry #8 — " + std::string(kUnreadableMsg));
  EXPECT_EQ(r.problems[2], "FOREIGN key on entry #9 — " + std::string(kUnreadableMsg));
  EXPECT_EQ(r.problems[3], "FOREIGN key on entry #10 — " + std::string(kUnreadableMsg));
}

TEST(Lineage, CheckersWithoutAnExpectedKeyRefuseNothing) {
  Entry e = Row("r");
  e.public_key = "some key";
  for (std::string blank : {"", "  \n"}) {
    StaticKeyChecker s(blank);
    EXPECT_FALSE(s.Pinned());
    EXPECT_FALSE(s.Foreign(e).has_value());
  }
  LineageChecker l("", {}, {});
  EXPECT_FALSE(l.Pinned());
  EXPECT_FALSE(l.Foreign(e).has_value());
}

TEST(Lineage, HasHandoffFor) {
  RotatedLog log;
  auto yes = HasHandoffFor(*log.db, "bind-2", "\n  " + log.new_key.public_key + "\n\n");
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*HasHandoffFor(*log.db, "bind-9", log.new_key.public_key));
  EXPECT_FALSE(*HasHandoffFor(*log.db, "bind-2", log.old_key.public_key));
  EXPECT_FALSE(*HasHandoffFor(*log.db, "", log.new_key.public_key));
  EXPECT_FALSE(*HasHandoffFor(*log.db, "bind-2", "   "));
}

std::string Export(const std::vector<std::tuple<std::string, std::string, std::string>>& bindings) {
  json::Writer w;
  w.BeginObject();
  w.Key("pubkeys");
  w.BeginArray();
  for (const auto& [id, pub, from] : bindings) {
    w.BeginObject();
    w.StringField("id", id);
    w.StringField("pubkey", pub);
    if (!from.empty()) w.StringField("rotated_from_binding_id", from);
    w.StringField("created_at", "2025-01-01T00:00:00Z");
    w.StringField("extra", "ignored");
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return *w.Finish();
}

TEST(Anchors, LocalHandoffsAgainstTheServerAnchor) {
  RotatedLog log;
  const std::string a = log.old_key.public_key, b = log.new_key.public_key;
  const std::string other = NewKey().public_key;
  struct Case {
    std::string name;
    std::string export_json;
    std::vector<std::string> want;
  };
  const std::string p = "LINEAGE ANCHOR MISMATCH: ";
  const std::vector<Case> cases = {
      {"anchored", Export({{"bind-1", a, ""}, {"bind-2", b, "bind-1"}}), {}},
      {"binding missing", Export({{"bind-1", a, ""}}),
       {p + "local handoff #1 names server binding \"bind-2\", which does not exist in the anchor"}},
      {"different successor", Export({{"bind-1", a, ""}, {"bind-2", other, "bind-1"}}),
       {p + "local handoff #1: server binding \"bind-2\" carries a DIFFERENT pubkey than the handoff row names"}},
      {"not a rotation", Export({{"bind-1", a, ""}, {"bind-2", b, ""}}),
       {p + "local handoff #1: server binding \"bind-2\" has no rotated_from_binding_id — the server never recorded "
            "this as a rotation"}},
      {"predecessor missing", Export({{"bind-2", b, "bind-0"}}),
       {p + "local handoff #1: server binding \"bind-2\" rotated_from \"bind-0\", which does not exist in the anchor"}},
      {"different predecessor", Export({{"bind-1", other, ""}, {"bind-2", b, "bind-1"}}),
       {p + "local handoff #1: the server's predecessor binding carries a different pubkey than the key that signed "
            "the handoff row"}},
      {"empty envelope", R"({"pubkeys":[]})",
       {p + "local handoff #1 names server binding \"bind-2\", which does not exist in the anchor"}},
  };
  auto handoffs = CollectHandoffs(*log.db);
  ASSERT_TRUE(handoffs.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bindings = ParseAnchorExport(c.export_json);
    ASSERT_TRUE(bindings.has_value()) << bindings.error().Text();
    VerifyResult r = log.VerifyWith(log.Retired());
    CheckLineageAnchor(r, *handoffs, *bindings);
    EXPECT_EQ(r.problems, c.want);
    EXPECT_EQ(r.lineage_mismatch, !c.want.empty());
    EXPECT_EQ(r.lineage_anchored, c.want.empty() ? "true" : "false");
    EXPECT_EQ(r.Chained(), c.want.empty());
  }
  VerifyResult none;
  CheckLineageAnchor(none, {}, {});
  EXPECT_EQ(none.lineage_anchored, "true");
  EXPECT_THAT(none.problems, IsEmpty());
}

TEST(Anchors, ExportShapes) {
  struct Case {
    std::string json;
    bool ok;
    size_t n;
  };
  const std::vector<Case> cases = {
      {R"({"pubkeys":[{"id":"b1","pubkey":"k"}]})", true, 1},
      {R"({"PubKeys":[{"ID":"b1","PUBKEY":"k"}]})", true, 1},
      {R"([{"id":"b1","pubkey":"k","retired_at":"2025-01-01T00:00:00Z"},{"id":"b2"}])", true, 2},
      {R"({"pubkeys":[]})", true, 0},
      {"[]", true, 0},
      {"null", true, 0},
      {"{}", false, 0},
      {R"({"pubkeys":null})", false, 0},
      {R"({"pubkeys":"x"})", false, 0},
      {"not json", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseAnchorExport(c.json);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.n);
    } else {
      EXPECT_TRUE(r.error().Text().starts_with(
          "anchor export is neither a {\"pubkeys\":[…]} envelope nor a JSON array: "))
          << r.error().Text();
    }
  }
  auto r = ParseAnchorExport(R"({"pubkeys":[{"id":"b2","pubkey":"k","rotated_from_binding_id":"b1"}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].rotated_from_binding_id, "b1");
  EXPECT_FALSE((*r)[0].retired_at.has_value());
}

}  // namespace
}  // namespace tovra::audit
