#include "internal/dashboard/loopback_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace tovra::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<LoopbackAnswer> LoopbackGet(int port, std::string_view path, std::string_view authorization,
                                   std::chrono::milliseconds timeout, std::size_t body_cap) {
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  auto fail = [&url](std::string_view step, const beast::error_code& ec) -> Result<LoopbackAnswer> {
    return Fail(Errorf("GET {}: {}: {}", url, step, ec.message()));
  };
  if (port <= 0 || port > 65535) return Fail(Errorf("GET {}: invalid port", url));
  asio::io_context ioc{1};
  beast::tcp_stream stream(ioc);
  beast::error_code result;
  auto run = [&]() {
    ioc.restart();
    ioc.run();
    return result;
  };
  auto done = [&result](beast::error_code ec, auto&&...) { result = ec; };
  stream.expires_after(timeout);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  stream.async_connect(ep, done);
  if (auto ec = run(); ec) return fail("dial", ec);

  http::request<http::empty_body> req{http::verb::get, std::string(path), 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::user_agent, "tovra");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.keep_alive(false);
  http::async_write(stream, req, done);
  if (auto ec = run(); ec) return fail("write request", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_cap);
  http::async_read(stream, buffer, parser, done);
  LoopbackAnswer out;
  if (auto ec = run(); ec) {
    if (ec != http::error::body_limit || !parser.is_header_done()) return fail("read answer", ec);
    out.status = static_cast<int>(parser.get().result_int());
    out.over_cap = true;
  } else {
    out.status = static_cast<int>(parser.get().result_int());
    out.body = std::move(parser.get().body());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

}  // namespace tovra::dashboard
