// The narrow views of the cloud client that the services call, and their
// implementation over cloud::Client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/client.h"
#include "internal/errors/error.h"

namespace tovra::controlplane {

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual Result<cloud::RegisterResult> Register(std::string_view version) = 0;
  virtual std::string CloudUUID() const = 0;
  virtual void SetCloudUUID(std::string id) = 0;
  virtual void SetOrgID(std::string org) = 0;
  virtual void SetToken(std::string token) = 0;
  virtual std::string APIURL() const = 0;
};

class TokenExchanger {
 public:
  virtual ~TokenExchanger() = default;
  virtual Result<cloud::ExchangeResult> ExchangeAssertion() = 0;
  virtual cloud::EphemeralWindow Window() const = 0;
  virtual void SetToken(std::string token) = 0;
  virtual std::string APIURL() const = 0;
};

class HeartbeatSender {
 public:
  virtual ~HeartbeatSender() = default;
  virtual Result<std::optional<cloud::HeartbeatResult>> Heartbeat(const cloud::HeartbeatInput& in) = 0;
  virtual Result<cloud::PoliciesResult> FetchPoliciesWithOrg(std::string_view etag) = 0;
  virtual bool AcceptsTamperField(std::string_view name) const = 0;
};

class ClientPorts final : public Registrar, public TokenExchanger, public HeartbeatSender {
 public:
  explicit ClientPorts(cloud::Client& c) : c_(c) {}
  Result<cloud::RegisterResult> Register(std::string_view version) override { return c_.Register(version); }
  std::string CloudUUID() const override { return c_.CloudUUID(); }
  void SetCloudUUID(std::string id) override { c_.SetCloudUUID(std::move(id)); }
  void SetOrgID(std::string org) override { c_.SetOrgID(std::move(org)); }
  void SetToken(std::string token) override { c_.SetToken(std::move(token)); }
  std::string APIURL() const override { return c_.APIURL(); }
  Result<cloud::ExchangeResult> ExchangeAssertion() override { return c_.ExchangeAssertion(); }
  cloud::EphemeralWindow Window() const override { return c_.GetEphemeralWindow(); }
  Result<std::optional<cloud::HeartbeatResult>> Heartbeat(const cloud::HeartbeatInput& in) override {
    return c_.Heartbeat(in);
  }
  Result<cloud::PoliciesResult> FetchPoliciesWithOrg(std::string_view etag) override {
    return c_.FetchPoliciesWithOrg(etag);
  }
  bool AcceptsTamperField(std::string_view name) const override { return c_.AcceptsTamperField(name); }

 private:
  cloud::Client& c_;
};

}  // namespace tovra::controlplane
