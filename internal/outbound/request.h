// Outbound HTTP requests: every request a program sends is built here, so its
// destination is checked (rules.h) on the same parse of the URL that the
// sender uses. This header holds the request description and the client
// interface; the HTTP transport implements Client elsewhere.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/outbound/header.h"
#include "internal/outbound/rules.h"
#include "internal/outbound/url.h"

namespace tovra::outbound {

// What a client sends: it connects to url.HostPort() (effective port), asks
// for url.RequestTarget() and gives up when stop is requested.
struct Request {
  std::string method;
  URL url;
  Header header;
  std::optional<std::string> body;  // absent: no body at all
  std::stop_token stop;
};

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// Sends one request. A client that follows redirects judges every hop with
// its redirect policy (CheckRedirect) before connecting to it.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> Do(const Request& request) = 0;
};

// Parses url_text ("not a valid URL" when it does not parse), checks it with
// the rules, then builds the request. An empty method means "GET"; a method
// that is not an HTTP token is refused with "outbound: invalid method".
Result<Request> NewRequest(std::stop_token stop, std::string_view method, std::string_view url_text,
                           std::optional<std::string> body, const Rules& rules = {});

// NewRequest with "GET" and no body, sent with client.
Result<Response> Get(std::stop_token stop, Client& client, std::string_view url_text, const Rules& rules = {});

// Judges the next hop of a redirect chain; via is the number of requests the
// chain already holds (the first one included).
using RedirectPolicy = std::function<Status(const Request& next, std::size_t via)>;

// Refuses the redirect once the chain holds 10 requests ("stopped after 10
// redirects"); otherwise CheckURL of the target with the rules.
RedirectPolicy CheckRedirect(Rules rules = {});

}  // namespace tovra::outbound
