#include "internal/outbound/request.h"

#include <utility>

namespace tovra::outbound {

Result<Request> NewRequest(std::stop_token stop, std::string_view method, std::string_view url_text,
                           std::optional<std::string> body, const Rules& rules) {
  auto url = ParseURL(url_text);
  if (!url) return Fail(Refuse("not a valid URL"));
  if (auto st = CheckURL(*url, rules); !st) return Fail(st.error());
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return Fail("outbound: invalid method");
  Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.body = std::move(body);
  req.stop = std::move(stop);
  return req;
}

Result<Response> Get(std::stop_token stop, Client& client, std::string_view url_text, const Rules& rules) {
  auto req = NewRequest(std::move(stop), "GET", url_text, std::nullopt, rules);
  if (!req) return Fail(req.error());
  return client.Do(*req);
}

RedirectPolicy CheckRedirect(Rules rules) {
  return [rules = std::move(rules)](const Request& next, std::size_t via) -> Status {
    if (via >= 10) return Fail(Refuse("stopped after 10 redirects"));
    return CheckURL(next.url, rules);
  };
}

}  // namespace tovra::outbound
