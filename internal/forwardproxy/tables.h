// The fixed tables of the forward proxy: the destination guard's address
// tables, the refused host names, the drop reasons the proxy books, and the
// host classes of the interception decision. Built once on first use and
// never changed; readers need no lock.
#pragma once

#include <string_view>
#include <vector>

#include "internal/drops/reason.h"
#include "internal/netaddr/cidr.h"

namespace tovra::forwardproxy {

struct GuardTables {
  std::vector<netaddr::Prefix> refused_prefixes;          // 15
  std::vector<netaddr::Prefix> always_refused_encodings;  // 5
  std::vector<netaddr::Prefix> encoding_ranges;           // 7
  netaddr::Prefix nat64_prefix;
  netaddr::Prefix six_to_four_prefix;
  std::vector<netaddr::Addr> metadata_addrs;           // 8
  std::vector<netaddr::Prefix> private_lan_ranges;     // 5
  std::vector<netaddr::Prefix> always_refused_ranges;  // 4
};
const GuardTables& Guard();

// Fresh copies for other packages (the signed-pack checks).
std::vector<netaddr::Prefix> RefusedPrefixes();
std::vector<netaddr::Addr> MetadataAddrs();

// Host names the guard refuses besides "localhost" and "*.localhost".
inline constexpr std::string_view kGCPMetadataHost = "metadata.google.internal";

// The drop reasons this part of the proxy books (layer "mitm_passthrough").
struct ProxyDropReasons {
  drops::Reason tls_failed_llm_domain;
  drops::Reason tls_failed_other_domain;
  drops::Reason connect_not_intercepted_ca_self_check;
  drops::Reason connect_cert_generation_failed;
  drops::Reason ca_self_check_failed;             // class analysis
  drops::Reason tls_handshake_timeout_escalated;  // class loss
};
const ProxyDropReasons& DropReasons();
inline constexpr std::string_view kActionMITMHandshake = "MITM_HANDSHAKE";

// Host classes of the interception decision; hosts are lower case.
const std::vector<std::string_view>& LLMProviderDomains();   // 20
const std::vector<std::string_view>& MITMRefusedDomains();   // 2
const std::vector<std::string_view>& AuthOnlyDomains();      // 4

}  // namespace tovra::forwardproxy
