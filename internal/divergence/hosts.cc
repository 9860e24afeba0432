#include "internal/divergence/hosts.h"

#include <re2/re2.h>

#include <cstdlib>
#include <iostream>

#include "internal/agentident/hosts.h"

namespace tovra::divergence {
namespace {

// The host of the index-th row of a provider in agent identification's
// model-host table: the one table of the providers' published hosts.
std::string ModelHost(std::string_view provider, std::size_t index) {
  std::size_t seen = 0;
  for (const agentident::ModelHostRow& r : agentident::ModelHostRows()) {
    if (r.provider != provider) continue;
    if (seen++ == index) return std::string(r.host);
  }
  std::cerr << "provider hosts: no row " << index << " of " << provider << " in the model-host table\n";
  std::abort();
}

ProviderHostTables Build() {
  ProviderHostTables t;
  for (std::string_view p : {"anthropic", "openai", "mistral", "cursor", "codeium", "copilot", "deepseek", "groq",
                             "together", "fireworks", "cohere", "xai"}) {
    t.suffixes.push_back("." + ModelHost(p, 0));
  }
  t.tenant_suffixes.push_back("." + ModelHost("azure", 0));
  t.variable_subdomain = {{"bedrock-runtime", "amazonaws.com"}, {"bedrock-runtime-fips", "amazonaws.com"}};
  t.host_or_under = {ModelHost("gemini", 0), ModelHost("gemini", 1), ModelHost("copilot", 1),
                     ModelHost("tabnine", 0), ModelHost("sourcegraph", 0)};
  t.hyphen_region = {{"aiplatform", "googleapis.com"}};
  t.exact = {"api.anthropic.com",         "api.openai.com",          "downloads.claude.ai",
             "ab.chatgpt.com",            ModelHost("anthropic", 1), ModelHost("openai", 1),
             ModelHost("openai", 3),      ModelHost("gemini", 5),    ModelHost("gemini", 6),
             ModelHost("copilot", 2),     ModelHost("perplexity", 0), ModelHost("poe", 0)};
  return t;
}

const re2::RE2& RegionPattern() {
  static const re2::RE2 re(R"(^[a-z]{2,3}(-[a-z]+)+-\d+$)");
  return re;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const ProviderHostTables& ProviderHosts() {
  static const ProviderHostTables tables = Build();
  return tables;
}

std::string NormalizeHost(std::string_view raw) {
  std::string h(TrimSpace(raw));
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h.empty() || h.find_first_of("/\\@ \t\r\n") != std::string::npos) return "";
  const std::size_t close = h.rfind(']');
  if (h.starts_with('[') && close != std::string::npos && close > 0) {
    h = h.substr(1, close - 1);
  } else {
    const std::size_t colon = h.rfind(':');
    if (colon != std::string::npos && colon > 0 && h.find("::") == std::string::npos &&
        IsDecimalInteger(std::string_view(h).substr(colon + 1))) {
      h.resize(colon);
    }
  }
  if (h.ends_with('.')) h.pop_back();
  if (h.empty() || h.find("..") != std::string::npos || h.find(':') != std::string::npos || h.starts_with('.') ||
      h.starts_with('-')) {
    return "";
  }
  return h;
}

bool HostIsOrIsUnder(std::string_view host, std::string_view entry) {
  return host == entry ||
         (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
}

bool MatchesVariableSubdomain(std::string_view host, std::string_view label, std::string_view domain) {
  if (!host.starts_with(label) || host.size() <= label.size() || host[label.size()] != '.') return false;
  const std::string_view rest = host.substr(label.size() + 1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view region = rest.substr(0, dot);
  return rest.substr(dot + 1) == domain && re2::RE2::FullMatch(re2::StringPiece(region.data(), region.size()),
                                                               RegionPattern());
}

bool MatchesHyphenRegion(std::string_view host, std::string_view label, std::string_view domain) {
  const std::string tail = "." + std::string(domain);
  if (!host.ends_with(tail)) return false;
  const std::string_view head = host.substr(0, host.size() - tail.size());
  const std::string hyphen_label = "-" + std::string(label);
  return head.find('.') == std::string_view::npos && head.size() > hyphen_label.size() && head.ends_with(hyphen_label);
}

bool HasTenantChosenLabel(std::string_view raw) {
  const std::string host = NormalizeHost(raw);
  if (host.empty()) return false;
  for (const std::string& s : ProviderHosts().tenant_suffixes) {
    if (host.ends_with(s)) return true;
  }
  return false;
}

bool IsLLMProviderHost(std::string_view raw) {
  const std::string host = NormalizeHost(raw);
  if (host.empty()) return false;
  const ProviderHostTables& t = ProviderHosts();
  for (const std::string& s : t.suffixes) {
    if (host.ends_with(s)) return true;
  }
  if (HasTenantChosenLabel(host)) return true;
  for (const auto& [label, domain] : t.variable_subdomain) {
    if (MatchesVariableSubdomain(host, label, domain)) return true;
  }
  for (const std::string& e : t.host_or_under) {
    if (HostIsOrIsUnder(host, e)) return true;
  }
  for (const auto& [label, domain] : t.hyphen_region) {
    if (MatchesHyphenRegion(host, label, domain)) return true;
  }
  for (const std::string& e : t.exact) {
    if (host == e) return true;
  }
  return false;
}

bool IsSuppressionSafeProviderHost(std::string_view host) {
  return IsLLMProviderHost(host) && !HasTenantChosenLabel(host);
}

}  // namespace tovra::divergence
