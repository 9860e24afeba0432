// The forward proxy's egress gate tables: the address ranges that are not
// public and the cloud metadata addresses. One copy for the process; the
// gate and the policy pack's private-range checks read the same tables.
#pragma once

#include <vector>

#include "internal/netaddr/cidr.h"

namespace tovra::netaddr {

struct EgressTables {
  // 15 ranges: 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16,
  // 172.16.0.0/12, 192.0.0.0/24, 192.168.0.0/16, 198.18.0.0/15,
  // 224.0.0.0/4, 240.0.0.0/4, 100::/64, fc00::/7, fe80::/10, fec0::/10,
  // ff00::/8, in this order.
  std::vector<Prefix> non_public;
  // 8 addresses: 169.254.169.254, 169.254.170.2, 169.254.170.23,
  // fd00:ec2::254 (instance metadata over IPv6), fd00:ec2::23 (the
  // container pod-identity agent), fd20:ce::254 (another provider's IPv6
  // metadata), 100.100.100.200, 168.63.129.16, in this order.
  std::vector<Addr> cloud_metadata;
};

// Parses the tables on the first call (the program's start-up init makes
// that call) and returns the same tables afterwards; read-only, safe from
// any thread. The entries are constants: one that does not parse is a fault
// of the build and stops the process with its text on standard error.
const EgressTables& EgressGateTables();

}  // namespace tovra::netaddr
