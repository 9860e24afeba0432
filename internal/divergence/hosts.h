// Recognition of LLM provider hosts: host names are normalised, and a host
// is a provider host when a provider's published suffix, host, regional
// endpoint or exact name covers it. Hosts under a per-tenant suffix (the
// leftmost label chosen by whoever created the resource) are provider hosts
// but never safe for suppression by default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::divergence {

// The normalised host name, or empty when the text is no usable host name.
std::string NormalizeHost(std::string_view raw);
bool IsLLMProviderHost(std::string_view host);
bool HasTenantChosenLabel(std::string_view host);
bool IsSuppressionSafeProviderHost(std::string_view host);

// The six tables, for tests and the health texts.
struct ProviderHostTables {
  std::vector<std::string> suffixes;          // each begins with "."
  std::vector<std::string> tenant_suffixes;   // each begins with "."
  std::vector<std::pair<std::string, std::string>> variable_subdomain;  // label, domain
  std::vector<std::string> host_or_under;
  std::vector<std::pair<std::string, std::string>> hyphen_region;  // label, domain
  std::vector<std::string> exact;
};
const ProviderHostTables& ProviderHosts();

bool HostIsOrIsUnder(std::string_view host, std::string_view entry);
bool MatchesVariableSubdomain(std::string_view host, std::string_view label, std::string_view domain);
bool MatchesHyphenRegion(std::string_view host, std::string_view label, std::string_view domain);

}  // namespace tovra::divergence
