#include "internal/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <map>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/textfmt/duration.h"

namespace tovra::httpclient {
namespace {

constexpr const char* kDefaultSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsIPLiteral(std::string_view host) {
  unsigned char buf[16];
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// How a transport error names the request: Post "https://...".
std::string MethodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// The URL as it may appear in an error: a password becomes "xxxxx".
std::string Redacted(const outbound::URL& u) {
  if (!u.has_userinfo) return u.String();
  outbound::URL copy = u;
  if (auto colon = copy.userinfo.find(':'); colon != std::string::npos) {
    copy.userinfo = copy.userinfo.substr(0, colon + 1) + "xxxxx";
  }
  return copy.String();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sensitive headers follow a redirect only to the same host or one of its
// subdomains.
bool KeepsCredentials(const outbound::URL& first, const outbound::URL& next) {
  const std::string& a = first.host;
  const std::string& b = next.host;
  if (a == b) return true;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool cut = false;
  outbound::Header header;
  std::stop_token stop;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->body.append(data, t->limit - t->body.size());
    t->cut = true;
    return 0;  // ends the transfer: the rest is never read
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

}  // namespace

struct Client::Impl {
  Options opts;
  std::string bundle;
  std::vector<X509*> anchors;
  std::string refusal;  // non-empty: every request fails with it
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;  // easy handles kept for reuse
  std::atomic<std::size_t> connections{0};
  struct Memo {
    Resolved resolved;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex memo_mu;
  std::map<std::string, Memo> memo;  // "host:port" -> the last answer

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
    for (X509* c : anchors) X509_free(c);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Replaces the store libcurl built by a fresh one holding the pool only.
  static CURLcode PinnedContext(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (X509* c : self->anchors) X509_STORE_add_cert(store, c);
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    return CURLE_OK;
  }

  CURL* Acquire() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    std::lock_guard lock(idle_mu);
    if (idle.size() < 64) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  Result<outbound::Response> Hop(const outbound::Request& req, std::size_t limit,
                                 std::chrono::steady_clock::time_point deadline);
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(options);
  if (impl_->opts.trust == Trust::kPool) {
    BIO* bio = BIO_new_mem_buf(impl_->opts.pool_pem.data(), static_cast<int>(impl_->opts.pool_pem.size()));
    while (bio != nullptr) {
      X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (c == nullptr) break;
      impl_->anchors.push_back(c);
    }
    if (bio != nullptr) BIO_free(bio);
    if (impl_->anchors.empty()) impl_->refusal = "httpclient: the trust pool holds no certificate";
  } else {
    impl_->bundle = impl_->opts.system_bundle;
    if (impl_->bundle.empty()) {
      const char* env = std::getenv("TOVRA_SYSTEM_CA_BUNDLE");
      impl_->bundle = env != nullptr && *env != '\0' ? env : kDefaultSystemBundle;
    }
  }
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() = default;

std::size_t Client::ConnectionsOpened() const { return impl_->connections.load(); }

Result<outbound::Response> Client::Impl::Hop(const outbound::Request& req, std::size_t limit,
                                             std::chrono::steady_clock::time_point deadline) {
  const std::string shown = fmt::format("{} \"{}\"", MethodWord(req.method), Redacted(req.url));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Fail(WrapAs(Error(kErrDeadlineExceeded),
                       fmt::format("{}: context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                   shown)));
  }
  // Names are answered by our resolver only; libcurl gets the addresses.
  const std::string& host = req.url.host;
  std::optional<Resolved> resolved;
  bool fresh = false;
  curl_slist* resolve_list = nullptr;
  if (!IsIPLiteral(host)) {
    if (!opts.resolve) return Fail(Errorf("{}: dial tcp: lookup {}: no resolver", shown, host));
    const std::string key = fmt::format("{}:{}", host, req.url.EffectivePort());
    std::optional<Resolved> r;
    {
      std::lock_guard lock(memo_mu);
      auto it = memo.find(key);
      if (it != memo.end() && std::chrono::steady_clock::now() < it->second.until) r = it->second.resolved;
    }
    if (!r) {
      auto looked = opts.resolve(host, req.stop);
      if (!looked) return Fail(WrapAs(looked.error(), fmt::format("{}: dial tcp: {}", shown, looked.error().Text())));
      if (looked->addrs.empty()) return Fail(Errorf("{}: dial tcp: no IPs returned for {}", shown, host));
      fresh = true;
      r = std::move(*looked);
    }
    std::string entry = fmt::format("{}:{}:", host, req.url.EffectivePort());
    for (std::size_t i = 0; i < r->addrs.size(); ++i) {
      if (i > 0) entry += ',';
      const std::string& a = r->addrs[i];
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve_list = curl_slist_append(nullptr, entry.c_str());
    resolved = std::move(*r);
  }

  CURL* h = Acquire();
  if (h == nullptr) {
    curl_slist_free_all(resolve_list);
    return Fail(Errorf("{}: cannot create a transfer", shown));
  }
  Transfer t;
  t.limit = limit;
  t.stop = req.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = req.url.String();
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The daemon's own HTTPS_PROXY points at itself: no proxy from the
  // environment, ever.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts.expect_continue_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, opts.max_idle_connections);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, opts.max_connection_age_seconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (resolve_list != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);
  if (opts.trust == Trust::kPool) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::PinnedContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (req.method == "GET" || req.method.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& f : req.header.fields()) {
    std::string lower;
    for (char c : f.name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "content-type") has_content_type = true;
    headers = curl_slist_append(headers, fmt::format("{}: {}", f.name, f.value).c_str());
  }
  // No header of libcurl's own: no Accept, and no form content type.
  headers = curl_slist_append(headers, "Accept:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  long opened = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
  connections += static_cast<std::size_t>(opened);
  curl_slist_free_all(headers);
  // The handle goes back without our lists or buffers attached.
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Release(h);
  curl_slist_free_all(resolve_list);

  if (rc == CURLE_WRITE_ERROR && t.cut) {
    // The body reached the caller's limit: what was read is the answer.
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Fail(WrapAs(Error(kErrCanceled), fmt::format("{}: context canceled", shown)));
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Fail(WrapAs(Error(kErrDeadlineExceeded),
                       fmt::format("{}: context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                   shown)));
  } else if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Errorf("{}: {}", shown, why));
  }
  if (resolved && fresh) {
    {
      std::lock_guard lock(memo_mu);
      memo[fmt::format("{}:{}", host, req.url.EffectivePort())] =
          Memo{*resolved, std::chrono::steady_clock::now() + opts.resolve_reuse};
    }
    if (opts.on_connected) opts.on_connected(host, *resolved);
  }
  outbound::Response resp;
  resp.status = static_cast<int>(status);
  resp.header = std::move(t.header);
  resp.body = std::move(t.body);
  return resp;
}

Result<outbound::Response> Client::DoLimited(const outbound::Request& request, std::size_t limit) {
  if (!impl_->refusal.empty()) return Fail(Error(impl_->refusal));
  const auto deadline = std::chrono::steady_clock::now() + impl_->opts.exchange_timeout;
  std::vector<outbound::Request> via;
  outbound::Request cur = request;
  if (cur.method.empty()) cur.method = "GET";
  for (;;) {
    auto resp = impl_->Hop(cur, limit, deadline);
    if (!resp) return resp;
    if (!IsRedirect(resp->status)) return resp;
    const std::string location = resp->header.Get("Location");
    if (location.empty()) return resp;
    auto target = ResolveReference(cur.url, location);
    if (!target) {
      return Fail(Errorf("{} \"{}\": failed to parse Location header {:?}: {}", MethodWord(cur.method),
                         Redacted(cur.url), location, target.error().Text()));
    }
    outbound::Request next;
    next.url = std::move(*target);
    next.stop = cur.stop;
    next.method = cur.method;
    next.body = cur.body;
    if (resp->status == 303 || ((resp->status == 301 || resp->status == 302) && cur.method == "POST")) {
      if (cur.method != "HEAD") next.method = "GET";
      next.body.reset();
    }
    const bool keep_credentials = KeepsCredentials(via.empty() ? cur.url : via.front().url, next.url);
    for (const auto& f : cur.header.fields()) {
      std::string lower;
      for (char c : f.name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      if (!next.body && (lower == "content-type" || lower == "content-length")) continue;
      if (!keep_credentials && (lower == "authorization" || lower == "cookie" || lower == "www-authenticate")) {
        continue;
      }
      (void)next.header.Add(f.name, f.value);
    }
    via.push_back(cur);
    Status verdict;
    if (impl_->opts.redirect) {
      verdict = impl_->opts.redirect(next, via);
    } else if (via.size() >= 10) {
      verdict = Fail(Error("stopped after 10 redirects"));
    }
    if (!verdict) {
      return Fail(WrapAs(verdict.error(), fmt::format("{} \"{}\": {}", MethodWord(next.method),
                                                      Redacted(next.url), verdict.error().Text())));
    }
    cur = std::move(next);
  }
}

Result<outbound::URL> ResolveReference(const outbound::URL& base, std::string_view location) {
  auto parsed = outbound::ParseURL(location);
  if (!parsed) return Fail(parsed.error());
  outbound::URL ref = std::move(*parsed);
  if (!ref.scheme.empty()) return ref;
  outbound::URL out = base;
  out.has_fragment = ref.has_fragment;
  out.fragment = ref.fragment;
  if (ref.has_authority) {
    ref.scheme = base.scheme;
    return outbound::ParseURL(ref.String());
  }
  if (ref.path.empty()) {
    if (ref.has_query) {
      out.has_query = true;
      out.query = ref.query;
    }
    return out;
  }
  if (ref.path.front() == '/') {
    out.path = ref.path;
  } else {
    std::string dir = base.path;
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    out.path = dir + ref.path;
  }
  out.has_query = ref.has_query;
  out.query = ref.query;
  return outbound::ParseURL(out.String());
}

}  // namespace tovra::httpclient
