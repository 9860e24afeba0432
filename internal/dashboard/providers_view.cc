// "/api/providers": display metadata of LLM providers, by provider word, by
// host, or all of them.
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/query_params.h"
#include "internal/dashboard/server.h"
#include "internal/forwardproxy/provider.h"
#include "internal/forwardproxy/provider_meta.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {

void Server::HandleProviders(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  json::Writer jw;
  if (const std::string id = QueryValue(req, "id"); !id.empty()) {
    forwardproxy::WriteProviderMeta(jw, forwardproxy::GetProviderMeta(id));
  } else if (const std::string domain = QueryValue(req, "domain"); !domain.empty()) {
    forwardproxy::WriteProviderMeta(jw, forwardproxy::GetProviderMeta(forwardproxy::InferProvider(domain)));
  } else {
    jw.BeginObject();
    jw.Key("providers");
    jw.BeginArray();
    for (const auto& m : forwardproxy::AllProviderMeta()) forwardproxy::WriteProviderMeta(jw, m);
    jw.EndArray();
    jw.EndObject();
  }
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, 200, *text);
}

}  // namespace tovra::dashboard
