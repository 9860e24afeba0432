#include "internal/ids/name_uuid.h"

#include <string>

#include <gtest/gtest.h>

namespace tovra::ids {
namespace {

// Expected values from Python's uuid.uuid5(uuid.NAMESPACE_OID, "/" + name).
TEST(NameUUIDv5Test, MatchesPythonInTheOIDNamespace) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "d0f43631-f72a-547f-b040-a23d979ed158"},
      {"", "c8fb6061-2add-5ec7-9c11-8f8cc01e767f"},
      {"Abc", "b22f8982-2cb3-537b-b756-23dfaee636d2"},
      {"4242-1700000000000000", "50719959-5345-59af-96a0-2039fc7514e6"},
      {"h\xc3\xa9llo", "f917b56a-4255-586b-8ef9-4d23214a31ba"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameUUIDv5(kNamespaceOID, "/" + c.name), c.want) << c.name;
  }
}

TEST(NameUUIDv5Test, VersionAndVariantBits) {
  const std::string id = NameUUIDv5(kNamespaceOID, "/x");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

}  // namespace
}  // namespace tovra::ids
