#include "internal/auth/db.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/keys.h"
#include "internal/json/writer.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::auth {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A connection of the test's own, for rows the registry never writes
// (sessions) and for looking at the file from outside.
class RawDB {
 public:
  explicit RawDB(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDB() { sqlite3_close(db_); }
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
  std::string One(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class AuthDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = env_.Path("data").string();
    auto db = OpenDB(data_, clock_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  testutil::TempEnv env_;
  std::string data_;
  clock::Fake clock_{std::chrono::system_clock::time_point(seconds(1750000000))};
  std::shared_ptr<DB> db_;
};

TEST_F(AuthDBTest, OpenSetsUpTheStoreAndReopensAnExistingOne) {
  RawDB raw(DBPath(data_));
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  for (const char* index : {"idx_api_keys_hash", "idx_api_keys_owner", "idx_sessions_subject", "idx_agents_name",
                            "idx_agents_api_key", "idx_agents_status"}) {
    EXPECT_EQ(raw.One(std::string("SELECT name FROM sqlite_master WHERE type='index' AND name='") + index + "'"),
              index);
  }
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM pragma_table_info('agents')"), "16");

  // A store made before the status index: the next open adds it, and the
  // migrated columns pass as duplicates.
  raw.Exec("DROP INDEX idx_agents_status");
  ASSERT_TRUE(db_->Close());
  auto again = OpenDB(data_, clock_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(raw.One("SELECT name FROM sqlite_master WHERE name='idx_agents_status'"), "idx_agents_status");
  EXPECT_FALSE(db_->GetAgentByName("x"));  // a closed handle refuses
}

TEST_F(AuthDBTest, CreateAgentHandsOutAKeyThatAuthenticates) {
  auto created = db_->CreateAgent("claude-code", "http-agent", "desc", "read, write", "dashboard");
  ASSERT_TRUE(created) << created.error().Text();
  const Agent& a = created->agent;
  EXPECT_THAT(created->key, MatchesRegex("tv_[0-9a-f]{64}"));
  EXPECT_THAT(a.api_key_id, MatchesRegex("tv_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]"));
  EXPECT_THAT(a.id, MatchesRegex("agent_[0-9a-f]{8}-[0-9a-f]{3}"));
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.created_at, "2025-06-15T15:06:40Z");
  EXPECT_EQ(a.updated_at, a.created_at);

  RawDB raw(DBPath(data_));
  EXPECT_EQ(raw.One("SELECT key_hash FROM api_keys WHERE id='" + a.api_key_id + "'"), HashKey(created->key));
  EXPECT_EQ(raw.One("SELECT label FROM api_keys WHERE id='" + a.api_key_id + "'"), "agent:claude-code");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM api_keys WHERE key_hash LIKE 'tv_%'"), "0");  // only digests

  auto got = db_->GetAgentByName("claude-code");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);

  auto auth = db_->AuthenticateBearer(created->key);
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, (AuthResult{"api_key", a.api_key_id, "read, write", std::nullopt}));
  auto who = db_->ResolveIdentity(created->key);
  ASSERT_TRUE(who);
  EXPECT_TRUE(who->identity.is_agent);
  EXPECT_EQ(who->identity.agent_name, "claude-code");
  EXPECT_EQ(who->identity.subject_id, a.api_key_id);
  EXPECT_THAT(who->identity.scopes, ElementsAre("read", "write"));
  EXPECT_FALSE(db_->AuthenticateBearer(created->key + "0"));
  EXPECT_FALSE(db_->ResolveIdentity(""));

  // A name that exists (in any status) fails and leaves nothing behind.
  ASSERT_TRUE(db_->UpdateAgentStatus("claude-code", "suspended"));
  const std::string keys_before = raw.One("SELECT COUNT(*) FROM api_keys");
  auto dup = db_->CreateAgent("claude-code", "x", "", "", "dashboard");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), StartsWith("insert agent: UNIQUE constraint failed: agents.name"));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM api_keys"), keys_before);
  auto found = db_->FindOrCreateAgent("claude-code", "http-agent", "");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().Text(), StartsWith("insert agent: "));
}

TEST_F(AuthDBTest, KeyExpiry) {
  auto key = db_->GenerateApiKey("ci", "owner-1", "read");
  ASSERT_TRUE(key) << key.error().Text();
  const std::string now = textfmt::FormatRFC3339(clock_.Now().wall);
  struct Case {
    std::optional<std::string> expires_at;
    bool authenticates;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"2025-06-15T15:06:41Z", true},
      {now, true},  // equal to now is not yet past
      {"2025-06-15T17:06:40+02:00", true},
      {"2025-06-15T15:06:39Z", false},
      {"2025-06-15T15:06:40.5Z", true},
      {"3000-01-01T00:00:00Z", true},
      // An expiry that does not read as a time counts as passed.
      {"not a time", false},
      {"", false},
      {"2025-13-01T00:00:00Z", false},
  };
  RawDB raw(DBPath(data_));
  for (const Case& c : cases) {
    raw.Exec(c.expires_at ? "UPDATE api_keys SET expires_at = '" + *c.expires_at + "'"
                          : std::string("UPDATE api_keys SET expires_at = NULL"));
    EXPECT_EQ(db_->AuthenticateBearer(*key).has_value(), c.authenticates) << c.expires_at.value_or("NULL");
  }
  raw.Exec("UPDATE api_keys SET expires_at = NULL, rate_limit_rpm = 60");
  auto limited = db_->AuthenticateBearer(*key);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->rate_limit_rpm, 60);
  EXPECT_FALSE(db_->ResolveIdentity(*key)->identity.is_agent);  // a key of no agent
}

TEST_F(AuthDBTest, SessionsAuthenticateUntilTheyExpireOrAreRevoked) {
  auto key = db_->GenerateApiKey("ci", "owner-1", "read");
  ASSERT_TRUE(key);
  RawDB raw(DBPath(data_));
  const std::string key_id = raw.One("SELECT id FROM api_keys");
  raw.Exec("UPDATE api_keys SET rate_limit_rpm = 30");
  raw.Exec("INSERT INTO sessions VALUES ('sess-1', '" + key_id +
           "', 'oidc', 'read,admin', '2025-06-15T00:00:00Z', '2025-06-15T16:00:00Z', 0)");
  auto s = db_->AuthenticateBearer("sess-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (AuthResult{"session", key_id, "read,admin", 30}));

  clock_.Advance(hours(1));  // exactly at its expiry: no longer later than now
  EXPECT_FALSE(db_->AuthenticateBearer("sess-1"));
  clock_.Advance(-hours(1));
  raw.Exec("UPDATE sessions SET revoked = 1");
  EXPECT_FALSE(db_->AuthenticateBearer("sess-1"));
  raw.Exec("UPDATE sessions SET revoked = 0, expires_at = 'soon'");
  EXPECT_FALSE(db_->AuthenticateBearer("sess-1"));
}

TEST_F(AuthDBTest, RevokingAnAgentRevokesItsKeySuspendingDoesNot) {
  auto a = db_->CreateAgent("cursor", "http-agent", "", "", "dashboard");
  ASSERT_TRUE(a);
  ASSERT_TRUE(db_->UpdateAgentStatus("cursor", "suspended"));
  auto who = db_->ResolveIdentity(a->key);
  ASSERT_TRUE(who);
  EXPECT_FALSE(who->identity.is_agent);
  EXPECT_FALSE(db_->GetAgentByApiKeyID(a->agent.api_key_id));
  auto by_name = db_->ResolveAgentByName("cursor");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Text(), "agent \"cursor\" is suspended");

  ASSERT_TRUE(db_->UpdateAgentStatus("cursor", "active"));
  EXPECT_TRUE(db_->ResolveIdentity(a->key)->identity.is_agent);
  ASSERT_TRUE(db_->UpdateAgentStatus("cursor", "revoked"));
  EXPECT_FALSE(db_->AuthenticateBearer(a->key));
  ASSERT_TRUE(db_->UpdateAgentStatus("cursor", "active"));
  EXPECT_FALSE(db_->AuthenticateBearer(a->key));  // a revoked key stays revoked

  auto missing = db_->UpdateAgentStatus("nobody", "revoked");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "agent \"nobody\" not found");
  EXPECT_EQ(db_->ResolveAgentByName("nobody").error().Text(), "agent \"nobody\" not found");
}

TEST_F(AuthDBTest, FindOrCreateSubagentsAndAttributes) {
  auto parent = db_->FindOrCreateAgent("codex", "http-agent", "read");
  ASSERT_TRUE(parent);
  EXPECT_TRUE(parent->created);
  auto same = db_->FindOrCreateAgent("codex", "http-agent", "read");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->created);
  EXPECT_EQ(same->identity.agent_id, parent->identity.agent_id);

  auto sub = db_->FindOrCreateSubagent("codex/task-1", parent->identity.agent_id, "read", 2);
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_TRUE(sub->created);
  EXPECT_EQ(sub->identity.depth, 2);
  EXPECT_EQ(sub->identity.agent_type, "subagent");
  RawDB raw(DBPath(data_));
  EXPECT_EQ(raw.One("SELECT parent_agent_id || '/' || depth || '/' || creator_id FROM agents WHERE name='codex/task-1'"),
            parent->identity.agent_id + "/2/" + parent->identity.agent_id);
  EXPECT_EQ(db_->FindOrCreateSubagent("codex/task-1", "x", "", 5)->identity.depth, 0);

  const std::string id = parent->identity.agent_id;
  ASSERT_TRUE(db_->UpdateAgentProvider(id, "anthropic", "claude-code", "api.anthropic.com"));
  ASSERT_TRUE(db_->UpdateAgentProvider(id, "openai", "codex", "api.openai.com"));
  ASSERT_TRUE(db_->UpdateAgentModel(id, "m-2"));
  ASSERT_TRUE(db_->UpdateAgentTool(id, "vscode"));
  auto got = db_->GetAgentByID(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider, "anthropic");
  EXPECT_EQ(got->first_seen_host, "api.anthropic.com");
  EXPECT_EQ(got->tool, "vscode");
  EXPECT_EQ(got->model, "m-2");
  EXPECT_EQ(IdentityFromAgent(*got).provider, "anthropic");
  EXPECT_TRUE(Is(db_->GetAgentByID("agent_none").error(), kErrNoRows));

  json::Writer w;
  WriteAgentJSON(w, *got);
  EXPECT_THAT(*w.Finish(), HasSubstr("\"provider\":\"anthropic\",\"model\":\"m-2\",\"tool\":\"vscode\","
                                     "\"first_seen_host\":\"api.anthropic.com\"}"));
  json::Writer w2;
  WriteAgentJSON(w2, Agent{});
  EXPECT_EQ(*w2.Finish(),
            "{\"id\":\"\",\"name\":\"\",\"type\":\"\",\"description\":\"\",\"scopes\":\"\",\"api_key_id\":\"\","
            "\"creator_id\":\"\",\"status\":\"\",\"created_at\":\"\",\"updated_at\":\"\"}");
}

TEST_F(AuthDBTest, ListingAndCounting) {
  auto empty = db_->TotalAndActive();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::pair<int64_t, int64_t>{0, 0}));
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(db_->CreateAgent(name, "generic", "", "", "dashboard"));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(db_->UpdateAgentStatus("b", "revoked"));
  auto list = db_->ListAgents();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "c");
  EXPECT_EQ((*list)[2].name, "a");
  auto counts = db_->CountAgentsByStatus();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->at("active"), 2);
  EXPECT_EQ(counts->at("revoked"), 1);
  EXPECT_EQ(*db_->TotalAndActive(), (std::pair<int64_t, int64_t>{3, 2}));
}

TEST_F(AuthDBTest, OutsideTextNeverChangesTheSQL) {
  const std::string hostile = "x'); DROP TABLE agents; --";
  auto a = db_->CreateAgent(hostile, "t' OR '1'='1", "", "", "dashboard");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(db_->GetAgentByName(hostile)->name, hostile);
  EXPECT_FALSE(db_->GetAgentByName("' OR '1'='1"));
  EXPECT_FALSE(db_->AuthenticateBearer("' OR 1=1 --"));
  EXPECT_TRUE(db_->ListAgents());
}

TEST_F(AuthDBTest, OneConnectionPerFileAndReadOnlyReaders) {
  auto second = OpenDB(env_.Path("data/./").string(), clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->path(), db_->path());
  ASSERT_TRUE(db_->CreateAgent("a", "generic", "", "", "dashboard"));
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE((*second)->GetAgentByName("a"));

  auto reader = OpenDBReadOnly(data_, clock_);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ(*(*reader)->TotalAndActive(), (std::pair<int64_t, int64_t>{1, 1}));
  auto write = (*reader)->CreateAgent("b", "generic", "", "", "dashboard");
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().Text(), HasSubstr("readonly"));

  auto missing = OpenDBReadOnly(env_.Path("elsewhere").string(), clock_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(AuthDBTest, OSUserResolver) {
  OSUserResolver resolver = NewOSUserResolver(db_);
  const std::string id = resolver.ResolveByOSUser("alice");
  EXPECT_THAT(id, StartsWith("agent_"));
  EXPECT_EQ(resolver.ResolveByOSUser("alice"), id);
  EXPECT_EQ(db_->GetAgentByName("alice")->type, "os-user");
  EXPECT_EQ(resolver.ResolveByOSUser(""), "");
  EXPECT_EQ(NewOSUserResolver(nullptr).ResolveByOSUser("bob"), "");
  ASSERT_TRUE(db_->UpdateAgentStatus("alice", "suspended"));
  EXPECT_EQ(resolver.ResolveByOSUser("alice"), "");  // cannot re-create the name
}

TEST(ParseScopes, Parts) {
  EXPECT_TRUE(ParseScopes("").empty());
  EXPECT_THAT(ParseScopes(" read , ,, write\t,"), ElementsAre("read", "write"));
  EXPECT_THAT(ParseScopes("a"), ElementsAre("a"));
}

// The open step refuses a link at the store file and at its companions; the
// files they name are left as they were.
TEST(AuthDBOpen, LinksAtTheStoreNamesAreRefused) {
  namespace fs = std::filesystem;
  for (const char* name : {"auth.db", "auth.db-wal", "auth.db-shm", "auth.db-journal"}) {
    SCOPED_TRACE(name);
    testutil::TempEnv env;
    clock::Fake clock{std::chrono::system_clock::time_point(seconds(1750000000))};
    const fs::path data = env.Path("data");
    fs::create_directories(data);
    testutil::WriteFile(env.Path("outside"), "someone else's");
    fs::create_symlink(env.Path("outside"), data / name);
    auto db = OpenDB(data.string(), clock);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), "safeopen: leaf is a symlink: " + (data / name).string());
    EXPECT_EQ(testutil::ReadFile(env.Path("outside")), "someone else's");
    EXPECT_TRUE(fs::is_symlink(data / name));
    auto ro = OpenDBReadOnly(data.string(), clock);
    EXPECT_FALSE(ro);
  }
}

}  // namespace
}  // namespace tovra::auth
