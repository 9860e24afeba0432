// Test and benchmark support: a TLS listener on loopback that negotiates
// ALPN "h2" with a given certificate and hands each connection to the
// proxy's HTTP/2 adapter, admitted for one host, with every stream dialled
// to the fake origin and inspected by the proxy's HTTP/1.1 loop.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "internal/forwardproxy/h2_adapter.h"
#include "internal/forwardproxy/mitm.h"
#include "internal/forwardproxy/proxy.h"
#include "internal/forwardproxy/testing/net_fixture.h"

namespace tovra::forwardproxy::nettest {

inline int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                    void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned n = in[i];
    if (i + 1 + n <= inlen && n == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

class H2Front {
 public:
  H2Front(Proxy& p, const FakePKI& pki, std::string admitted, std::string origin_target)
      : p_(p), admitted_(std::move(admitted)), origin_(std::move(origin_target)),
        ctx_(net::ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file(pki.leaf.string());
    ctx_.use_private_key_file(pki.key.string(), net::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), SelectH2, nullptr);
    net::co_spawn(ioc_, Accept(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~H2Front() {
    net::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    ioc_.stop();
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> Accept() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(ioc_, Serve(std::move(s)), net::detached);
    }
  }
  net::awaitable<void> Serve(tcp::socket s) {
    auto tls = std::make_unique<net::ssl::stream<boost::beast::tcp_stream>>(boost::beast::tcp_stream(std::move(s)),
                                                                           ctx_);
    boost::system::error_code ec;
    co_await tls->async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    H2Inputs in;
    in.client = MakeTLSConn(std::move(tls), "");
    in.admitted_host = admitted_;
    in.tracker = "test:h2";
    Proxy* p = &p_;
    const std::string origin = origin_, host = admitted_;
    in.dial = [p, origin, host]() -> net::awaitable<Result<std::unique_ptr<Conn>>> {
      DialOutcome d = co_await p->DialOriginTLS(origin, host);
      if (!d.conn) co_return Fail(*d.err);
      co_return std::move(d.conn);
    };
    in.inspect = [p, host](std::unique_ptr<Conn> client, std::unique_ptr<Conn> upstream) -> net::awaitable<void> {
      TunnelInputs t;
      t.client = std::move(client);
      t.upstream = std::move(upstream);
      t.connect_host = host + ":443";
      t.tracker_key = "test:h2";
      co_await ServeMITM(*p, std::move(t));
    };
    co_await ServeH2MITM(p_, std::move(in));
  }

  Proxy& p_;
  std::string admitted_, origin_;
  net::io_context ioc_;
  net::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace tovra::forwardproxy::nettest
