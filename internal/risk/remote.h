// The optional remote risk scorer: posts a masked description of each scored
// call to an organisation's own risk API ("<url>/events") and keeps the
// higher score with the API's level, violations and reasoning. Every failure
// keeps the local score. Only https, or http to a loopback address, is
// accepted as the API's address; the arguments go through a content masker
// before they leave, and only the action, sizes, status and scores are
// logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/outbound/request.h"
#include "internal/risk/config.h"
#include "internal/risk/engine.h"

namespace tovra::risk {

// The largest response body read; a larger one keeps the local score.
inline constexpr std::size_t kMaxRemoteResponseBytes = 1 << 20;

// Masks agent text before it leaves the host; must not fail (a text it cannot
// mask comes back as the redaction marker).
using ContentMasker = std::function<std::string(std::string_view)>;

// The default masker: the classification engine's content masking.
std::string MaskContent(std::string_view text);

struct ClassifiedField {
  std::string field;
  std::string classification;
  bool operator==(const ClassifiedField&) const = default;
};

struct TargetInfo {
  std::string resource_type;
  std::string resource_id;
  int sensitivity_level = 1;
};

struct RemoteScorerOptions {
  // Null: the libcurl client with the configured time-out.
  std::shared_ptr<outbound::Client> client;
  // Null: MaskContent.
  ContentMasker masker;
};

class RemoteScorer {
 public:
  RemoteScorer(clock::Clock& clock, RemoteConfig config, RemoteScorerOptions options);

  Score EnhanceScore(const Score& local, std::string_view tool, std::string_view args,
                     std::string_view agent_id, std::string_view server_name, const EventContext* ctx) const;
  const RemoteConfig& config() const { return config_; }

 private:
  // The exchange with redirects followed under the same-origin rule.
  Result<outbound::Response> Exchange(std::string body) const;

  clock::Clock& clock_;
  RemoteConfig config_;
  std::shared_ptr<outbound::Client> client_;
  ContentMasker masker_;
};

// None when config is null, not enabled, has an empty url, or a url that is
// neither https nor http to a loopback address (warned once here).
std::unique_ptr<RemoteScorer> NewRemoteScorer(clock::Clock& clock, const RemoteConfig* config,
                                              RemoteScorerOptions options = {});

// NewEngineFromPolicy with the remote scorer built from these options (the
// daemon plugs its own content masker in here).
std::unique_ptr<Engine> NewEngineFromPolicyWith(clock::Clock& clock, const RiskConfig* config, BehaviorStore* store,
                                                RemoteScorerOptions remote_options);

// The "<server>:<tool>" action name the API sees.
std::string RemoteActionName(std::string_view server_name, std::string_view tool, const EventContext* ctx);

std::vector<ClassifiedField> ExtractFields(std::string_view args);
TargetInfo ExtractTarget(std::string_view server_name, std::string_view tool, std::string_view args,
                         const std::vector<ClassifiedField>& fields);

// The libcurl transport: one request per call, no redirects of its own, the
// whole exchange bounded by timeout, the body cut off (an error) beyond
// max_body bytes.
std::shared_ptr<outbound::Client> NewCurlClient(std::chrono::milliseconds timeout,
                                                std::size_t max_body = kMaxRemoteResponseBytes);

}  // namespace tovra::risk
