#include "internal/otelrecv/otlp_codec.h"

#include <zlib.h>

#include <fmt/format.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>

#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::otelrecv {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at pos.
std::optional<unsigned> EscapedCodeUnit(std::string_view b, std::size_t pos) {
  if (pos + 6 > b.size() || b[pos] != '\\' || b[pos + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = HexVal(b[pos + i]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Encoding EncodingOf(std::string_view ct) {
  const auto semi = ct.find(';');
  std::string type = textfmt::LowerASCII(textfmt::TrimSpace(ct.substr(0, semi)));
  // A media type is a type and a subtype of token characters.
  const auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return Encoding::kUnsupported;
  if (type == "application/x-protobuf") return Encoding::kProtobuf;
  if (type == "application/json") return Encoding::kJSON;
  return Encoding::kUnsupported;
}

std::string_view ContentTypeOf(Encoding e) {
  return e == Encoding::kJSON ? "application/json" : "application/x-protobuf";
}

std::string_view SuccessBody(Encoding e) { return e == Encoding::kJSON ? "{}" : ""; }

Coding CodingOf(std::string_view joined) {
  Coding c = Coding::kIdentity;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const auto comma = joined.find(',', start);
    const std::string_view tok =
        textfmt::TrimSpace(joined.substr(start, comma == std::string_view::npos ? joined.npos : comma - start));
    if (!tok.empty() && !textfmt::EqualFoldASCII(tok, "identity")) {
      if (c != Coding::kIdentity) return Coding::kUnsupported;
      if (!textfmt::EqualFoldASCII(tok, "gzip") && !textfmt::EqualFoldASCII(tok, "x-gzip")) {
        return Coding::kUnsupported;
      }
      c = Coding::kGzip;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return c;
}

Result<std::string> GunzipBounded(std::string_view body, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gzip: cannot start the inflater"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[64 * 1024];
  bool member_done = false;
  if (body.empty()) return Fail(Error("gzip: unexpected EOF"));
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > limit) return Fail(Error(kErrInflatesPastLimit));
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      member_done = true;
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return Fail(Error("gzip: cannot restart the inflater"));
      member_done = false;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc != Z_OK) return Fail(Error(zs.msg != nullptr ? fmt::format("gzip: {}", zs.msg) : "gzip: invalid data"));
  }
  if (!member_done) return Fail(Error("gzip: unexpected EOF"));
  return out;
}

std::string ReplaceLoneSurrogates(std::string_view b) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] != '\\') {
      ++i;
      continue;
    }
    auto u = EscapedCodeUnit(b, i);
    if (!u) {
      i += 2;
      continue;
    }
    if (*u >= 0xD800 && *u <= 0xDBFF) {
      if (auto lo = EscapedCodeUnit(b, i + 6); lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (!(*u >= 0xDC00 && *u <= 0xDFFF)) {
      i += 6;
      continue;
    }
    if (!replaced) {
      out.reserve(b.size());
      replaced = true;
    }
    out.append(b.substr(copied, i - copied));
    out.append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (!replaced) return std::string(b);
  out.append(b.substr(copied));
  return out;
}

std::string RewriteHexIDs(std::string_view b) {
  static constexpr std::string_view kKeys[] = {"\"traceId\"", "\"spanId\"", "\"parentSpanId\"",
                                               "\"trace_id\"", "\"span_id\"", "\"parent_span_id\""};
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != '"' || (i > 0 && b[i - 1] == '\\')) continue;
    std::size_t klen = 0;
    for (auto k : kKeys) {
      if (b.substr(i, k.size()) == k) klen = k.size();
    }
    if (klen == 0) continue;
    std::size_t j = i + klen;
    while (j < b.size() && IsWS(b[j])) ++j;
    if (j >= b.size() || b[j] != ':') continue;
    ++j;
    while (j < b.size() && IsWS(b[j])) ++j;
    if (j >= b.size() || b[j] != '"') continue;
    const std::size_t vs = j + 1;
    std::size_t ve = vs;
    while (ve < b.size() && HexVal(b[ve]) >= 0) ++ve;
    if (ve >= b.size() || b[ve] != '"' || (ve - vs) % 2 != 0) continue;
    std::string raw;
    for (std::size_t k = vs; k < ve; k += 2) raw += static_cast<char>(HexVal(b[k]) * 16 + HexVal(b[k + 1]));
    out.append(b.substr(copied, vs - copied));
    out.append(Base64(raw));
    copied = ve;
    i = ve;
  }
  if (copied == 0) return std::string(b);
  out.append(b.substr(copied));
  return out;
}

Status Unmarshal(Encoding e, std::string_view body, google::protobuf::Message& msg) {
  msg.Clear();
  if (e == Encoding::kProtobuf) {
    google::protobuf::io::ArrayInputStream raw(body.data(), static_cast<int>(body.size()));
    google::protobuf::io::CodedInputStream in(&raw);
    in.SetRecursionLimit(kRecursionLimit);
    if (!msg.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      return Fail(Error("proto: cannot parse invalid wire-format data"));
    }
    return {};
  }
  const std::string text = RewriteHexIDs(ReplaceLoneSurrogates(body));
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(text, &msg, opts);
  if (!st.ok()) return Fail(Error(std::string("proto: ") + std::string(st.message())));
  return {};
}

Result<std::string> Marshal(Encoding e, const google::protobuf::Message& msg) {
  std::string out;
  if (e == Encoding::kJSON) {
    google::protobuf::util::JsonPrintOptions opts;
    auto st = google::protobuf::util::MessageToJsonString(msg, &out, opts);
    if (!st.ok()) return Fail(Error(std::string(st.message())));
    return out;
  }
  if (!msg.SerializeToString(&out)) return Fail(Error("proto: cannot encode"));
  return out;
}

}  // namespace tovra::otelrecv
