#include "internal/packwire/container.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/netaddr/cidr.h"
#include "internal/netaddr/egress_tables.h"
#include "internal/textfmt/quote.h"

namespace tovra::packwire {
namespace {

using textfmt::QuoteText;

constexpr std::int64_t kMinHoldBudget = 30;
constexpr std::int64_t kMaxHoldBudget = 3600;
constexpr std::size_t kMaxPrivateCIDRs = 32;
constexpr std::size_t kMaxHostBytes = 253;

// This check's own ranges, refused whatever the private ranges allow.
const std::vector<netaddr::Prefix>& AlwaysRefused() {
  static const std::vector<netaddr::Prefix> kRanges = [] {
    std::vector<netaddr::Prefix> out;
    for (std::string_view s : {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10"}) {
      out.push_back(netaddr::Masked(*netaddr::ParsePrefix(s)));
    }
    return out;
  }();
  return kRanges;
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsWorkloadName(std::string_view s) {
  if (s.size() < 2 || s.size() > 63) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return lower_digit(c) || c == '-'; });
}

}  // namespace

ContainerSection Pack::ContainerOrDefault() const {
  ContainerSection out;
  if (container) {
    out = *container;
  } else {
    out.egress_mode = std::string(kEgressObserve);
  }
  if (out.hold_budget_seconds == 0) out.hold_budget_seconds = kDefaultHoldBudgetSeconds;
  return out;
}

bool ValidEgressHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string RefusedByPrivateCIDR(std::string_view entry) {
  const std::optional<netaddr::Prefix> parsed = netaddr::ParsePrefix(entry);
  if (!parsed) return "is not a CIDR prefix";
  const netaddr::Prefix p = netaddr::Masked(*parsed);
  const netaddr::EgressTables& tables = netaddr::EgressGateTables();
  const bool inside = std::any_of(tables.non_public.begin(), tables.non_public.end(),
                                  [&](const netaddr::Prefix& range) { return netaddr::Within(p, range); });
  if (!inside) return "is not inside a private range; private_cidrs cannot add public address space";
  for (const netaddr::Prefix& r : AlwaysRefused()) {
    if (netaddr::Overlaps(p, r)) return fmt::format("overlaps the always-refused range {}", netaddr::ToString(r));
  }
  for (const netaddr::Addr& a : tables.cloud_metadata) {
    if (netaddr::Contains(p, a)) {
      return fmt::format("covers the always-refused metadata address {}", netaddr::ToString(a));
    }
  }
  return "";
}

std::vector<std::string> ValidateWorkloadIdentity(const ContainerSection& c) {
  std::vector<std::string> out;
  const int set = int{!c.workload_id.empty()} + int{!c.workload_name.empty()} + int{!c.base_version_id.empty()} +
                  int{c.settings_revision != 0};
  if (set == 0) return out;
  if (set < 4) {
    out.push_back("workload_id, workload_name, settings_revision and base_version_id are set together or not at all");
  }
  if (!c.workload_id.empty() && !IsUUID(c.workload_id)) {
    out.push_back(fmt::format("workload_id {} is not a lowercase hyphenated UUID", QuoteText(c.workload_id)));
  }
  if (!c.base_version_id.empty() && !IsUUID(c.base_version_id)) {
    out.push_back(fmt::format("base_version_id {} is not a lowercase hyphenated UUID", QuoteText(c.base_version_id)));
  }
  if (!c.workload_name.empty() && !IsWorkloadName(c.workload_name)) {
    out.push_back(fmt::format("workload_name {} does not match {}", QuoteText(c.workload_name), kWorkloadNamePattern));
  }
  if (c.settings_revision < 0) out.push_back(fmt::format("settings_revision {} is below 1", c.settings_revision));
  return out;
}

std::vector<std::string> ValidateContainerSection(const ContainerSection& c) {
  std::vector<std::string> out;
  if (c.egress_mode != kEgressObserve && c.egress_mode != kEgressAllowlist) {
    out.push_back(fmt::format("egress_mode is {}, want {} or {}", QuoteText(c.egress_mode), QuoteText(kEgressObserve),
                              QuoteText(kEgressAllowlist)));
  }
  for (std::size_t i = 0; i < c.egress_allow.size(); ++i) {
    const EgressAllow& e = c.egress_allow[i];
    if (!ValidEgressHost(e.host)) {
      out.push_back(fmt::format("egress_allow[{}].host {} is not a host name or a leading-\"*.\" wildcard", i,
                                QuoteText(e.host)));
    }
    for (const std::int64_t port : e.ports) {
      if (port < 1 || port > 65535) out.push_back(fmt::format("egress_allow[{}] port {} is outside 1-65535", i, port));
    }
  }
  if (c.hold_budget_seconds != 0 &&
      (c.hold_budget_seconds < kMinHoldBudget || c.hold_budget_seconds > kMaxHoldBudget)) {
    out.push_back(fmt::format("hold_budget_seconds {} is outside {}-{}", c.hold_budget_seconds, kMinHoldBudget,
                              kMaxHoldBudget));
  }
  if (!c.approval_decision_pubkey.empty()) {
    auto raw = crypto::Base64Decode(c.approval_decision_pubkey);
    if (!raw || raw->size() != crypto::kEd25519PublicKeySize) {
      out.push_back("approval_decision_pubkey is not a base64 Ed25519 public key (32 bytes)");
    } else if (crypto::Base64Encode(*raw) != c.approval_decision_pubkey) {
      out.push_back("approval_decision_pubkey is not canonical base64 (non-zero padding bits)");
    }
  }
  auto workload = ValidateWorkloadIdentity(c);
  out.insert(out.end(), workload.begin(), workload.end());
  if (!c.private_networks.empty() && c.private_networks != "allow" && c.private_networks != "restrict") {
    out.push_back(fmt::format("private_networks is {}, want {} or {}", QuoteText(c.private_networks), QuoteText("allow"),
                              QuoteText("restrict")));
  }
  if (c.private_cidrs.size() > kMaxPrivateCIDRs) {
    out.push_back(fmt::format("private_cidrs has {} entries, max {}", c.private_cidrs.size(), kMaxPrivateCIDRs));
  }
  for (std::size_t i = 0; i < c.private_cidrs.size(); ++i) {
    if (std::string why = RefusedByPrivateCIDR(c.private_cidrs[i]); !why.empty()) {
      out.push_back(fmt::format("private_cidrs[{}] {} {}", i, QuoteText(c.private_cidrs[i]), why));
    }
  }
  return out;
}

}  // namespace tovra::packwire
