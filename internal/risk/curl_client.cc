#include <curl/curl.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/risk/remote.h"

namespace tovra::risk {
namespace {

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  outbound::Header header;
  std::stop_token stop;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  const size_t len = size * n;
  outbound::AddResponseLine(static_cast<Transfer*>(user)->header, std::string_view(data, len));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

class CurlClient final : public outbound::Client {
 public:
  CurlClient(std::chrono::milliseconds timeout, std::size_t max_body) : timeout_(timeout), max_body_(max_body) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<outbound::Response> Do(const outbound::Request& req) override {
    CURL* h = curl_easy_init();
    if (h == nullptr) return Fail(Error("curl: cannot create a handle"));
    Transfer t;
    t.max_body = max_body_;
    t.stop = req.stop;
    const std::string url = req.url.String();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is judged by our code
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // No proxy from the environment: the destination was checked, not a proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    curl_slist* headers = nullptr;
    for (const auto& f : req.header.fields()) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", f.name, f.value).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (t.too_large) return Fail(Error(fmt::format("response body exceeds {} bytes", max_body_)));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(Error(fmt::format("request timed out after {}ms", timeout_.count())));
    }
    if (rc != CURLE_OK) return Fail(Error(fmt::format("curl: {}", curl_easy_strerror(rc))));
    outbound::Response resp;
    resp.status = static_cast<int>(status);
    resp.header = std::move(t.header);
    resp.body = std::move(t.body);
    return resp;
  }

 private:
  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
};

}  // namespace

std::shared_ptr<outbound::Client> NewCurlClient(std::chrono::milliseconds timeout, std::size_t max_body) {
  return std::make_shared<CurlClient>(timeout, max_body);
}

}  // namespace tovra::risk
