#include "internal/forwardproxy/http1.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/textfmt/ascii.h"

namespace tovra::forwardproxy {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

// The field lines after the start line.
Status ParseFields(std::string_view rest, Head& h) {
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (line.empty()) return Fail(Error("empty header line"));
    if (line.front() == ' ' || line.front() == '\t') return Fail(Error("obsolete line folding"));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(Error("malformed header line"));
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return Fail(Error("invalid header name"));
    }
    const std::string_view value = TrimOWS(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return Fail(Error("invalid header value"));
    }
    h.fields.push_back({std::string(name), std::string(value)});
  }
  return {};
}

Status CheckLineEnds(std::string_view block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) return Fail(Error("bare LF in head"));
    if (block[i] == '\r' && (i + 1 >= block.size() || block[i + 1] != '\n')) return Fail(Error("bare CR in head"));
  }
  return {};
}

// Content-Length: exactly one field of decimal digits.
Result<std::uint64_t> OneLength(const Head& h) {
  if (h.Count("Content-Length") != 1) return Fail(Error("several Content-Length fields"));
  const std::string v = h.Get("Content-Length");
  if (v.empty() || v.size() > 18) return Fail(Error("invalid Content-Length"));
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Fail(Error("invalid Content-Length"));
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Transfer-Encoding: the codings of every field, the last one "chunked"
// and "chunked" nowhere else.
Status CheckChunkedLast(const Head& h) {
  const std::vector<std::string> codings = h.ListItems("Transfer-Encoding");
  if (codings.empty() || codings.back() != "chunked") return Fail(Error("Transfer-Encoding does not end in chunked"));
  if (std::count(codings.begin(), codings.end(), "chunked") != 1) return Fail(Error("chunked applied twice"));
  // The proxy writes "chunked" alone; a coding under it would reach the
  // other side undeclared.
  if (codings.size() != 1) return Fail(Error("a transfer coding besides chunked"));
  return {};
}

Result<BodyFraming> Framed(const Head& h) {
  const bool te = h.Has("Transfer-Encoding");
  const bool cl = h.Has("Content-Length");
  if (te && cl) return Fail(Error("both Content-Length and Transfer-Encoding"));
  if (te) {
    if (auto st = CheckChunkedLast(h); !st) return Fail(st.error());
    return BodyFraming{Framing::kChunked, 0};
  }
  if (cl) {
    auto n = OneLength(h);
    if (!n) return Fail(n.error());
    return BodyFraming{Framing::kLength, *n};
  }
  return BodyFraming{Framing::kNone, 0};
}

std::string FieldsText(const Head& h, Framing body, std::uint64_t length) {
  std::string out;
  for (const HeaderField& f : h.fields) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (body == Framing::kLength) out += fmt::format("Content-Length: {}\r\n", length);
  if (body == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Head::Get(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (textfmt::EqualFoldASCII(f.name, name)) return f.value;
  }
  return "";
}

bool Head::Has(std::string_view name) const { return Count(name) > 0; }

std::size_t Head::Count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const HeaderField& f) { return textfmt::EqualFoldASCII(f.name, name); }));
}

std::vector<std::string> Head::ListItems(std::string_view name) const {
  std::vector<std::string> out;
  for (const HeaderField& f : fields) {
    if (!textfmt::EqualFoldASCII(f.name, name)) continue;
    std::string_view v = f.value;
    while (true) {
      const std::size_t comma = v.find(',');
      const std::string_view item = TrimOWS(v.substr(0, comma));
      if (!item.empty()) out.push_back(textfmt::LowerASCII(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

void Head::Remove(std::string_view name) {
  std::erase_if(fields, [&](const HeaderField& f) { return textfmt::EqualFoldASCII(f.name, name); });
}

void Head::Set(std::string_view name, std::string value) {
  Remove(name);
  fields.push_back({std::string(name), std::move(value)});
}

std::string Head::Path() const {
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    const std::size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  t = t.substr(0, t.find('?'));
  return t.empty() ? "/" : std::string(t);
}

Result<Head> ParseRequestHead(std::string_view block) {
  if (auto st = CheckLineEnds(block); !st) return Fail(st.error());
  const std::size_t eol = block.find("\r\n");
  const std::string_view line = block.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(Error("malformed request line"));
  }
  Head h;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (h.method.empty() || h.target.empty()) return Fail(Error("malformed request line"));
  for (char c : h.method) {
    if (!IsTokenChar(c)) return Fail(Error("malformed request line"));
  }
  for (char c : h.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(Error("malformed request target"));
  }
  if (!ParseVersion(line.substr(sp2 + 1), h.major, h.minor)) return Fail(Error("unsupported HTTP version"));
  if (eol != std::string_view::npos) {
    if (auto st = ParseFields(block.substr(eol + 2), h); !st) return Fail(st.error());
  }
  if (h.Count("Host") > 1) return Fail(Error("several Host fields"));
  return h;
}

Result<Head> ParseResponseHead(std::string_view block) {
  if (auto st = CheckLineEnds(block); !st) return Fail(st.error());
  const std::size_t eol = block.find("\r\n");
  const std::string_view line = block.substr(0, eol);
  Head h;
  if (line.size() < 12 || !ParseVersion(line.substr(0, 8), h.major, h.minor) || line[8] != ' ') {
    return Fail(Error("malformed status line"));
  }
  const std::string_view code = line.substr(9, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return Fail(Error("malformed status code"));
  }
  if (line.size() > 12 && line[12] != ' ') return Fail(Error("malformed status line"));
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  h.reason = line.size() > 13 ? std::string(line.substr(13)) : "";
  if (eol != std::string_view::npos) {
    if (auto st = ParseFields(block.substr(eol + 2), h); !st) return Fail(st.error());
  }
  return h;
}

Result<BodyFraming> RequestFraming(const Head& req) { return Framed(req); }

Result<BodyFraming> ResponseFraming(const Head& resp, std::string_view request_method) {
  if (request_method == "HEAD" || (resp.status >= 100 && resp.status < 200) || resp.status == 204 ||
      resp.status == 304) {
    return BodyFraming{Framing::kNone, 0};
  }
  if (!resp.Has("Transfer-Encoding") && !resp.Has("Content-Length")) return BodyFraming{Framing::kUntilClose, 0};
  auto f = Framed(resp);
  if (!f) return f;
  // A zero length is still a length the client must see.
  if (f->kind == Framing::kNone) return BodyFraming{Framing::kLength, 0};
  return f;
}

void StripHopByHop(Head& h, bool keep_upgrade) {
  const std::vector<std::string> listed = h.ListItems("Connection");
  const bool upgrade = std::find(listed.begin(), listed.end(), "upgrade") != listed.end();
  std::erase_if(h.fields, [&](const HeaderField& f) {
    const std::string n = textfmt::LowerASCII(f.name);
    if (keep_upgrade && upgrade && n == "upgrade") return false;
    if (n == "connection" || n == "keep-alive" || n == "te" || n == "trailer" || n == "upgrade" ||
        n == "content-length" || n == "transfer-encoding" || n.starts_with("proxy-")) {
      return true;
    }
    return std::find(listed.begin(), listed.end(), n) != listed.end();
  });
  if (keep_upgrade && upgrade && h.Has("Upgrade")) h.Add("Connection", "Upgrade");
}

std::string SerializeRequestHead(const Head& h, Framing body, std::uint64_t length) {
  return fmt::format("{} {} HTTP/1.1\r\n", h.method, h.target) + FieldsText(h, body, length);
}

std::string SerializeResponseHead(const Head& h, Framing body, std::uint64_t length) {
  return fmt::format("HTTP/1.1 {:03d} {}\r\n", h.status, h.reason) + FieldsText(h, body, length);
}

std::string ChunkHeader(std::size_t n) { return fmt::format("{:x}\r\n", n); }

void BufferedConn::Consume(std::size_t n) {
  begin_ += std::min(n, Buffered());
  if (begin_ == end_) begin_ = end_ = 0;
}

net::awaitable<bool> BufferedConn::Fill(error_code& ec) {
  constexpr std::size_t kRead = 64 * 1024;
  if (cap_ - end_ < kRead) {
    if (begin_ > 0 && cap_ - Buffered() >= kRead) {
      std::memmove(data_.get(), data_.get() + begin_, Buffered());
    } else {
      // Grown only while a head or a chunk line is longer than the buffer.
      const std::size_t cap = std::max<std::size_t>(Buffered() + kRead, cap_ * 2);
      std::unique_ptr<char[]> grown(new char[cap]);
      if (Buffered() > 0) std::memcpy(grown.get(), data_.get() + begin_, Buffered());
      data_ = std::move(grown);
      cap_ = cap;
    }
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t n = co_await c_.ReadSome(net::buffer(data_.get() + end_, cap_ - end_), ec);
  end_ += n;
  co_return n > 0;
}

net::awaitable<BufferedConn::HeadEnd> BufferedConn::ReadHead(std::string& head, std::size_t cap, error_code& ec) {
  std::size_t scanned = 0;
  while (true) {
    const std::string_view have = Peek();
    const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    const std::size_t end = have.find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
      if (end + 4 > cap) co_return HeadEnd::kTooLarge;
      head.assign(have.substr(0, end));
      Consume(end + 4);
      co_return HeadEnd::kOK;
    }
    scanned = have.size();
    if (have.size() > cap) co_return HeadEnd::kTooLarge;
    if (!co_await Fill(ec)) co_return Buffered() == 0 ? HeadEnd::kClosed : HeadEnd::kError;
  }
}

net::awaitable<bool> BodyReader::ReadLine(std::string& line, std::size_t cap) {
  while (true) {
    const std::string_view have = in_.Peek();
    const std::size_t eol = have.find("\r\n");
    if (eol != std::string_view::npos) {
      line.assign(have.substr(0, eol));
      in_.Consume(eol + 2);
      co_return true;
    }
    if (have.size() > cap) {
      Fault("chunk line too long", true);
      co_return false;
    }
    error_code ec;
    if (!co_await in_.Fill(ec)) {
      Fault("unexpected EOF", false);
      co_return false;
    }
  }
}

net::awaitable<std::size_t> BodyReader::ReadChunked(net::mutable_buffer b) {
  while (!in_chunk_) {
    std::string line;
    if (!co_await ReadLine(line, 4096)) co_return 0;
    // chunk-size [ ; extensions ]: hexadecimal digits only, at most 15 of
    // them (no sign, no white space, no "0x").
    std::string_view size = std::string_view(line).substr(0, line.find(';'));
    if (size.empty() || size.size() > 15) {
      Fault("bad chunk size", true);
      co_return 0;
    }
    std::uint64_t n = 0;
    for (char c : size) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) {
        Fault("bad chunk size", true);
        co_return 0;
      }
      n = n * 16 + static_cast<std::uint64_t>(d);
    }
    if (n == 0) {
      // Trailer fields are read and dropped, up to the blank line.
      std::size_t trailer_bytes = 0;
      while (true) {
        std::string t;
        if (!co_await ReadLine(t, kMaxHeadBytes)) co_return 0;
        if (t.empty()) break;
        trailer_bytes += t.size();
        if (trailer_bytes > kMaxHeadBytes || t.front() == ' ' || t.front() == '\t' ||
            t.find(':') == std::string::npos) {
          Fault("bad trailer", true);
          co_return 0;
        }
      }
      done_ = true;
      co_return 0;
    }
    left_ = n;
    in_chunk_ = true;
  }
  if (in_.Buffered() == 0) {
    error_code ec;
    if (!co_await in_.Fill(ec)) {
      Fault("unexpected EOF", false);
      co_return 0;
    }
  }
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({left_, b.size(), in_.Buffered()}));
  std::memcpy(b.data(), in_.Peek().data(), k);
  in_.Consume(k);
  left_ -= k;
  if (left_ == 0) {
    // The data's own CRLF.
    while (in_.Buffered() < 2) {
      error_code ec;
      if (!co_await in_.Fill(ec)) {
        Fault("unexpected EOF", false);
        co_return k;
      }
    }
    if (!in_.Peek().starts_with("\r\n")) {
      Fault("bad chunk data end", true);
      co_return k;
    }
    in_.Consume(2);
    in_chunk_ = false;
  }
  co_return k;
}

net::awaitable<std::size_t> BodyReader::Read(net::mutable_buffer b) {
  if (done_ || Failed() || b.size() == 0) co_return 0;
  switch (f_.kind) {
    case Framing::kNone:
      done_ = true;
      co_return 0;
    case Framing::kChunked:
      co_return co_await ReadChunked(b);
    case Framing::kLength:
    case Framing::kUntilClose: {
      if (f_.kind == Framing::kLength && left_ == 0) {
        done_ = true;
        co_return 0;
      }
      if (in_.Buffered() == 0) {
        error_code ec;
        if (!co_await in_.Fill(ec)) {
          if (f_.kind == Framing::kUntilClose) {
            done_ = true;
          } else {
            Fault("unexpected EOF", false);
          }
          co_return 0;
        }
      }
      std::size_t k = std::min(b.size(), in_.Buffered());
      if (f_.kind == Framing::kLength) k = static_cast<std::size_t>(std::min<std::uint64_t>(k, left_));
      std::memcpy(b.data(), in_.Peek().data(), k);
      in_.Consume(k);
      if (f_.kind == Framing::kLength) {
        left_ -= k;
        if (left_ == 0) done_ = true;
      }
      co_return k;
    }
  }
  co_return 0;
}

}  // namespace tovra::forwardproxy
