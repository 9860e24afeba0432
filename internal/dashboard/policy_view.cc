#include "internal/dashboard/policy_view.h"

#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/intercept/policy_json.h"

namespace tovra::dashboard {

std::string BlankedPolicyJSON(const intercept::PolicyConfig& policy) {
  intercept::PolicyConfig p = policy;
  if (p.cloud) p.cloud->api_key.clear();
  if (p.risk && p.risk->remote_api) p.risk->remote_api->api_key.clear();
  return intercept::PolicyJSON(p);
}

void Server::HandlePolicy(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  WriteJSON(w, 200, BlankedPolicyJSON(opts_.policy));
}

}  // namespace tovra::dashboard
