// A fake provider origin for the interception tests and benchmarks: TLS on
// ip:443 with keep-alive, recording every byte it reads. POST /v1/messages
// answers a server-sent-event stream in the Messages API's event shapes and,
// after message_start and the first content_block_delta, waits until the
// test opens the gate (so a proxy that buffers the stream never lets the
// client see the first delta). /v1/break breaks the stream off without its
// last chunk; /sse/N streams N bytes of events; anything else answers a
// 1 KiB JSON body.
#pragma once

#include <condition_variable>

#include "internal/forwardproxy/testing/connection_threads.h"
#include "internal/forwardproxy/testing/net_fixture.h"

namespace tovra::forwardproxy::nettest {

class FakeProvider {
 public:
  FakeProvider(const FakePKI& pki, const std::string& ip, unsigned short port, bool gated = true)
      : gated_(gated), ctx_(net::ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address(ip), port)) {
    ctx_.use_certificate_chain_file(pki.leaf.string());
    ctx_.use_private_key_file(pki.key.string(), net::ssl::context::pem);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeProvider() {
    OpenGate();
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
    conns_.Close();
  }
  void OpenGate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  void CloseGate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  // Every byte read, over all connections.
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    received_.clear();
    requests_ = 0;
  }

  static std::string Event(const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  }

 private:
  void Loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      conns_.Start(std::move(s), [this](tcp::socket& sock) { Serve(sock); });
    }
  }

  template <class Stream>
  bool Fill(Stream& s, std::string& buf) {
    char tmp[16384];
    boost::system::error_code ec;
    const std::size_t n = s.read_some(net::buffer(tmp), ec);
    if (n == 0) return false;
    buf.append(tmp, n);
    std::lock_guard lock(mu_);
    received_.append(tmp, n);
    return true;
  }

  static std::string HeaderOf(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    const std::size_t v = at + name.size() + 3;
    std::string value = head.substr(v, head.find("\r\n", v) - v);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  template <class Stream>
  void Chunk(Stream& s, const std::string& data, boost::system::error_code& ec) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    net::write(s, net::buffer(std::string(size) + data + "\r\n"), ec);
  }

  void Serve(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    net::ssl::stream<tcp::socket&> tls(sock, ctx_);
    tls.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;
    std::string buf;
    while (true) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(tls, buf)) return;
      }
      const std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      // The body by the framing the proxy wrote.
      if (HeaderOf(head, "transfer-encoding") == "chunked") {
        while (true) {
          std::size_t eol;
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            if (!Fill(tls, buf)) return;
          }
          const std::size_t n = std::stoul(buf.substr(0, eol), nullptr, 16);
          while (buf.size() < eol + 2 + n + 2) {
            if (!Fill(tls, buf)) return;
          }
          buf.erase(0, eol + 2 + n + 2);
          if (n == 0) break;
        }
      } else if (const std::string cl = HeaderOf(head, "content-length"); !cl.empty()) {
        const std::size_t n = std::stoul(cl);
        while (buf.size() < n) {
          if (!Fill(tls, buf)) return;
        }
        buf.erase(0, n);
      }
      {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      const std::size_t sp = head.find(' ');
      std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      path = path.substr(0, path.find('?'));
      if (HeaderOf(head, "upgrade") == "websocket") {
        // A websocket: 101, then every byte comes back until the peer stops.
        net::write(tls, net::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                "Connection: Upgrade\r\n\r\n")),
                   ec);
        while (!ec) {
          if (!buf.empty()) {
            net::write(tls, net::buffer(buf), ec);
            buf.clear();
          }
          if (!Fill(tls, buf)) return;
        }
        return;
      }
      if (path == "/v1/messages" && HeaderOf(head, "x-fake-scenario") == "tools") {
        WriteSSEHead(tls, ec);
        for (const char* data : kAnthropicToolStream) {
          const std::string d(data);
          const std::size_t t = d.find("\"type\":\"") + 8;
          Chunk(tls, Event(d.substr(t, d.find('"', t) - t), d), ec);
        }
        net::write(tls, net::buffer(std::string("0\r\n\r\n")), ec);
        continue;
      }
      if (path == "/v1/chat/completions") {
        WriteSSEHead(tls, ec);
        for (const char* data : kOpenAIToolStream) Chunk(tls, std::string("data: ") + data + "\n\n", ec);
        net::write(tls, net::buffer(std::string("0\r\n\r\n")), ec);
        continue;
      }
      if (path == "/v1/messages" || path == "/v1/break" || path.rfind("/sse/", 0) == 0) {
        net::write(tls, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                                                "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")),
                   ec);
        // A long stream: /sse/<bytes>, or /v1/messages with the length in
        // X-Fake-Stream-Bytes (an inspected path).
        const std::string long_stream =
            path.rfind("/sse/", 0) == 0 ? path.substr(5) : HeaderOf(head, "x-fake-stream-bytes");
        if (!long_stream.empty()) {
          std::uint64_t left = std::stoull(long_stream);
          const std::string ev = Event("content_block_delta", std::string(16 * 1024 - 40, 'x'));
          Chunk(tls, Event("message_start", R"({"type":"message_start"})"), ec);
          while (left > 0 && !ec) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, ev.size()));
            Chunk(tls, ev.substr(0, k), ec);
            left -= k;
          }
          net::write(tls, net::buffer(std::string("0\r\n\r\n")), ec);
          continue;
        }
        Chunk(tls, Event("message_start",
                         R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-test","content":[],"usage":{"input_tokens":12,"output_tokens":1}}})"),
              ec);
        Chunk(tls, Event("content_block_start",
                         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
              ec);
        Chunk(tls, Event("content_block_delta",
                         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"),
              ec);
        if (gated_) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, std::chrono::seconds(15), [&] { return gate_open_; });
        }
        // No last chunk, the connection gone.
        if (path == "/v1/break" || HeaderOf(head, "x-fake-scenario") == "break") return;
        Chunk(tls, Event("content_block_delta",
                         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" world"}})"),
              ec);
        Chunk(tls, Event("content_block_stop", R"({"type":"content_block_stop","index":0})"), ec);
        Chunk(tls, Event("message_delta",
                         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"),
              ec);
        Chunk(tls, Event("message_stop", R"({"type":"message_stop"})"), ec);
        net::write(tls, net::buffer(std::string("0\r\n\r\n")), ec);
      } else {
        const std::string body = "{\"ok\":true,\"pad\":\"" + std::string(1024 - 20, 'p') + "\"}";
        net::write(tls, net::buffer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body),
                   ec);
      }
      if (ec) return;
    }
  }

  template <class Stream>
  static void WriteSSEHead(Stream& s, boost::system::error_code& ec) {
    net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                                          "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")),
               ec);
  }

 public:
  // An Anthropic answer calling one tool (its input in three fragments),
  // with usage in message_start and message_delta.
  static constexpr const char* kAnthropicToolStream[] = {
      R"({"type":"message_start","message":{"id":"msg_tools","type":"message","role":"assistant","model":"claude-test","content":[],"usage":{"input_tokens":25,"cache_read_input_tokens":100,"cache_creation_input_tokens":7,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Listing."}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"Bash","input":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"comm"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"and\": \"ls"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" -la\"}"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":17}})",
      R"({"type":"message_stop"})",
  };
  // An OpenAI chat answer calling one function, then its usage chunk.
  static constexpr const char* kOpenAIToolStream[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_01","type":"function","function":{"name":"read_file","arguments":""}}]},"finish_reason":null}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]},"finish_reason":null}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":null}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-test","choices":[],"usage":{"prompt_tokens":40,"completion_tokens":9,"total_tokens":49}})",
      "[DONE]",
  };

 private:
  bool gated_;
  net::io_context ioc_;
  net::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = false;
  std::string received_;
  int requests_ = 0;
  std::thread thread_;
  ConnectionThreads conns_;
};

// A plain HTTP origin on ip:80: reads one request (head and a
// Content-Length body), records its bytes and answers "plain ok".
class PlainOrigin {
 public:
  PlainOrigin(const std::string& ip, unsigned short port)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address(ip), port)) {
    thread_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::string buf;
        net::read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", ec);
        std::size_t want = 0;
        std::string lower = buf;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          want = std::stoul(buf.substr(at + 17));
        }
        const std::size_t head = buf.find("\r\n\r\n") + 4;
        while (!ec && buf.size() < head + want) {
          char tmp[4096];
          const std::size_t n = s.read_some(net::buffer(tmp), ec);
          buf.append(tmp, n);
        }
        {
          std::lock_guard lock(mu_);
          received_ += buf;
        }
        net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n"
                                              "plain ok")),
                   ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~PlainOrigin() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
  }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tovra::forwardproxy::nettest
