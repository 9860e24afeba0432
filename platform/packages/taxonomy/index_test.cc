#include "platform/packages/taxonomy/index.h"

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/packages/taxonomy/catalog.h"

namespace tovra::taxonomy {
namespace {

std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TOVRA_TAXONOMY_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Indices, EmbedTheShippedFilesUnchangedAndLoadBoth) {
  for (const auto& f : EmbeddedIndexFiles()) {
    EXPECT_EQ(f.bytes, ReadData(std::string(f.path.substr(5)))) << f.path;
  }
  const IndexLoad& load = Indices();
  ASSERT_FALSE(load.err) << load.err->Text();
  ASSERT_EQ(load.table.size(), 2U);
  const Index& attack = load.table.at("MITRE-ATT&CK");
  const Index& atlas = load.table.at("MITRE-ATLAS");
  EXPECT_EQ(attack.framework, "MITRE ATT&CK");
  EXPECT_EQ(attack.domain, "enterprise-attack");
  EXPECT_EQ(attack.version, "18.1");
  EXPECT_EQ(attack.tactics.size(), 14U);
  EXPECT_EQ(attack.techniques.size(), 835U);
  EXPECT_EQ(atlas.framework, "MITRE ATLAS");
  EXPECT_EQ(atlas.domain, "atlas-atlas");
  EXPECT_EQ(atlas.version, "5.6.0");
  EXPECT_EQ(atlas.tactics.size(), 16U);
  EXPECT_EQ(atlas.techniques.size(), 170U);
}

TEST(Indices, LookupsAreExactAndFindRevokedTechniques) {
  const Index& attack = Indices().table.at("MITRE-ATT&CK");
  const IndexTechnique* sub = attack.Technique("T1552.001");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->url, "https://attack.mitre.org/techniques/T1552/001");
  EXPECT_THAT(sub->tactics, ::testing::Contains("credential-access"));
  EXPECT_EQ(attack.Technique("T1552.999"), nullptr);
  EXPECT_NE(attack.Technique("T1552"), nullptr);
  EXPECT_EQ(attack.Technique("t1552"), nullptr);
  const IndexTactic* ca = attack.Tactic("credential-access");
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->id, "TA0006");
  EXPECT_EQ(attack.Tactic("TA0006"), nullptr);
  const IndexTechnique* revoked = attack.Technique("T1002");
  ASSERT_NE(revoked, nullptr);
  EXPECT_TRUE(revoked->revoked);
  EXPECT_EQ(revoked->replaced_by, "T1560");
  EXPECT_EQ(revoked->name, "Data Compressed");
  EXPECT_EQ(revoked->url, "https://attack.mitre.org/techniques/T1002");
}

// The shipped releases are older than the catalogue's: these techniques and
// tactics are catalogued but not yet indexed.
const std::set<std::string> kUnindexedTechniques = {"T1027.018", "T1685", "T1685.006", "AML.T0110.000", "AML.T0123"};
const std::set<std::string> kUnindexedTactics = {"stealth", "defense-impairment", "ai-attack-adaptation"};

TEST(Indices, HoldEveryCataloguedTechniqueUnderItsTacticSaveTheUnreleasedOnes) {
  const IndexTable& table = Indices().table;
  std::set<std::string> missing_tech, missing_tactics;
  for (const auto& [id, m] : Catalog()) {
    for (const auto& t : m.threats) {
      const Index& idx = table.at(t.framework);
      const IndexTechnique* tech = idx.Technique(t.technique);
      if (idx.Tactic(t.tactic) == nullptr) missing_tactics.insert(t.tactic);
      if (tech == nullptr) {
        missing_tech.insert(t.technique);
        continue;
      }
      EXPECT_FALSE(tech->revoked) << t.technique;
      EXPECT_FALSE(tech->deprecated) << t.technique;
      if (!kUnindexedTactics.contains(t.tactic)) {
        EXPECT_THAT(tech->tactics, ::testing::Contains(t.tactic)) << id << " " << t.technique;
      }
    }
  }
  EXPECT_EQ(missing_tech, kUnindexedTechniques);
  EXPECT_EQ(missing_tactics, kUnindexedTactics);
}

TEST(IndexLoader, TwoFirstCallersShareOneLoad) {
  IndexLoader loader([](std::string_view path) -> Result<std::string_view> {
    for (const auto& f : EmbeddedIndexFiles()) {
      if (f.path == path) return f.bytes;
    }
    return Fail("absent");
  });
  const IndexLoad* a = nullptr;
  const IndexLoad* b = nullptr;
  std::thread t1([&] { a = &loader.Get(); });
  std::thread t2([&] { b = &loader.Get(); });
  t1.join();
  t2.join();
  EXPECT_EQ(loader.loads(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->table.size(), 2U);
  EXPECT_FALSE(a->err);
}

TEST(IndexLoader, ABrokenOrUnreadableFileIsTheErrorOfEveryCall) {
  struct Case {
    const char* broken_path;
    bool unreadable;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"data/atlas.json", false, "taxonomy: parse data/atlas.json: "},
      {"data/attack-enterprise.json", false, "taxonomy: parse data/attack-enterprise.json: "},
      {"data/atlas.json", true, "taxonomy: embedded index data/atlas.json: gone"},
  };
  for (const auto& c : cases) {
    IndexLoader loader([&c](std::string_view path) -> Result<std::string_view> {
      if (path == c.broken_path) {
        if (c.unreadable) return Fail("gone");
        return std::string_view("{\"framework\": ");
      }
      for (const auto& f : EmbeddedIndexFiles()) {
        if (f.path == path) return f.bytes;
      }
      return Fail("absent");
    });
    for (int i = 0; i < 2; ++i) {
      const IndexLoad& load = loader.Get();
      ASSERT_TRUE(load.err) << c.broken_path;
      EXPECT_THAT(load.err->Text(), ::testing::StartsWith(c.want_prefix));
      EXPECT_NE(load.err->Cause(), nullptr);
    }
    EXPECT_EQ(loader.loads(), 1);
  }
}

}  // namespace
}  // namespace tovra::taxonomy
