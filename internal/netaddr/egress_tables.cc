#include "internal/netaddr/egress_tables.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovra::netaddr {
namespace {

constexpr std::string_view kNonPublic[] = {
    "10.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",   "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24",  "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4",    "240.0.0.0/4",
    "100::/64",      "fc00::/7",       "fe80::/10",     "fec0::/10",      "ff00::/8",
};

constexpr std::string_view kCloudMetadata[] = {
    "169.254.169.254", "169.254.170.2", "169.254.170.23", "fd00:ec2::254",
    "fd00:ec2::23",    "fd20:ce::254",  "100.100.100.200", "168.63.129.16",
};

[[noreturn]] void BadEntry(std::string_view entry) {
  std::fprintf(stderr, "tovra: egress tables: %.*s does not parse\n", static_cast<int>(entry.size()),
               entry.data());
  std::fflush(stderr);
  std::abort();
}

EgressTables Build() {
  EgressTables t;
  for (const std::string_view s : kNonPublic) {
    const std::optional<Prefix> p = ParsePrefix(s);
    if (!p) BadEntry(s);
    t.non_public.push_back(Masked(*p));
  }
  for (const std::string_view s : kCloudMetadata) {
    const std::optional<Addr> a = ParseAddr(s);
    if (!a) BadEntry(s);
    t.cloud_metadata.push_back(*a);
  }
  return t;
}

}  // namespace

const EgressTables& EgressGateTables() {
  static const EgressTables tables = Build();
  return tables;
}

}  // namespace tovra::netaddr
