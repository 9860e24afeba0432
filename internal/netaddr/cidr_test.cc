#include "internal/netaddr/cidr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netaddr/egress_tables.h"

namespace tovra::netaddr {
namespace {

Prefix P(std::string_view s) {
  std::optional<Prefix> p = ParsePrefix(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p.value_or(Prefix{});
}

TEST(ParsePrefix, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::string masked;  // ToString(Masked) when ok
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/16", true, "10.1.0.0/16"},
      {"10.0.0.0/4", true, "0.0.0.0/4"},  // host bits set: read as its network
      {"10.1.2.3/32", true, "10.1.2.3/32"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"fe80::1/10", true, "fe80::/10"},
      {"::1/128", true, "::1/128"},
      {"::ffff:10.0.0.0/104", true, "::ffff:10.0.0.0/104"},
      {"10.0.0.0/33", false, ""},
      {"::/129", false, ""},
      {"10.0.0.0/08", false, ""},  // a leading zero in the length
      {"10.0.0.0/", false, ""},
      {"10.0.0.0", false, ""},
      {"10.0.0/8", false, ""},
      {"010.0.0.0/8", false, ""},
      {"10.0.0.0/+8", false, ""},
      {"fe80::1%eth0/64", false, ""},
      {"example.com/8", false, ""},
      {std::string("10.0.0.0\0/8", 11), false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Prefix> p = ParsePrefix(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p && c.ok) {
      EXPECT_EQ(ToString(Masked(*p)), c.masked) << c.text;
    }
  }
}

TEST(Prefix, ContainmentAndOverlap) {
  const Addr v4 = *ParseAddr("100.100.100.200");
  EXPECT_TRUE(Contains(P("100.100.100.0/24"), v4));
  EXPECT_FALSE(Contains(P("100.100.101.0/24"), v4));
  EXPECT_FALSE(Contains(P("::/0"), v4));  // families never mix
  EXPECT_TRUE(Contains(P("0.0.0.0/0"), v4));

  EXPECT_TRUE(Within(P("10.1.0.0/16"), P("10.0.0.0/8")));
  EXPECT_FALSE(Within(P("10.0.0.0/8"), P("10.1.0.0/16")));
  EXPECT_FALSE(Within(Masked(P("10.0.0.0/4")), P("10.0.0.0/8")));
  EXPECT_FALSE(Within(P("::ffff:10.0.0.0/104"), P("10.0.0.0/8")));

  EXPECT_TRUE(Overlaps(P("169.254.0.0/24"), P("169.254.0.0/16")));
  EXPECT_TRUE(Overlaps(P("169.254.0.0/16"), P("169.254.0.0/24")));
  EXPECT_FALSE(Overlaps(P("169.253.0.0/16"), P("169.254.0.0/16")));
  EXPECT_FALSE(Overlaps(P("fe80::/10"), P("169.254.0.0/16")));
  EXPECT_TRUE(Overlaps(P("fe80::/9"), P("fe80::/10")));
}

TEST(EgressGateTables, HoldTheGatesEntriesInOrder) {
  const EgressTables& t = EgressGateTables();
  std::vector<std::string> ranges;
  for (const Prefix& p : t.non_public) ranges.push_back(ToString(p));
  EXPECT_EQ(ranges, (std::vector<std::string>{"10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                              "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15",
                                              "224.0.0.0/4", "240.0.0.0/4", "100::/64", "fc00::/7", "fe80::/10",
                                              "fec0::/10", "ff00::/8"}));
  std::vector<std::string> addrs;
  for (const Addr& a : t.cloud_metadata) addrs.push_back(ToString(a));
  EXPECT_EQ(addrs, (std::vector<std::string>{"169.254.169.254", "169.254.170.2", "169.254.170.23", "fd00:ec2::254",
                                             "fd00:ec2::23", "fd20:ce::254", "100.100.100.200", "168.63.129.16"}));
  EXPECT_EQ(&t, &EgressGateTables());
}

}  // namespace
}  // namespace tovra::netaddr
