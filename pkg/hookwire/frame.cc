#include "pkg/hookwire/frame.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/fold.h"

namespace tovra::hookwire {

namespace {

// Big-endian, the low 32 bits of n.
std::array<char, kFrameHeaderSize> EncodeLength(std::size_t n) {
  return {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

std::uint32_t DecodeLength(const char h[4]) {
  const auto* b = reinterpret_cast<const unsigned char*>(h);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

bool EndedEarly(const Error& e) { return Is(e, kErrEOF) || Is(e, kErrUnexpectedEOF); }

// Header, then body, in one write where the stream allows; the prefixes name
// the frame kind and the part that failed.
Status WriteTwo(ByteWriter& w, std::string_view body, std::string_view header_prefix, std::string_view body_prefix) {
  const std::array<char, kFrameHeaderSize> header = EncodeLength(body.size());
  bool header_written = false;
  if (auto st = w.WritePair(header, body, &header_written); !st) {
    return Fail(Wrap(st.error(), header_written ? body_prefix : header_prefix));
  }
  return {};
}

}  // namespace

std::string FrameHeader(std::size_t n) {
  const std::array<char, kFrameHeaderSize> h = EncodeLength(n);
  return std::string(h.data(), h.size());
}

Status WriteFrame(ByteWriter& w, std::string_view body) {
  if (body.empty() || body.size() > kEventFrameLimit) {
    return Fail(Errorf("hookwire: bad frame length {}", body.size()));
  }
  return WriteTwo(w, body, "write frame header", "write frame body");
}

Result<std::string> ReadFrame(ByteReader& r, HeaderGate* gate) {
  char h[4];
  Status header = ReadFull(r, h);
  if (header && gate != nullptr) header = gate->HeaderArrived();
  if (!header) {
    return Fail(WrapAs(Error(kErrNoEventFrame), fmt::format("{}: {}", kErrNoEventFrame.text, header.error().Text())));
  }
  const std::uint32_t n = DecodeLength(h);
  if (n == 0 || n > kEventFrameLimit) {
    return Fail(WrapAs(Error(kErrBadFrameLength), fmt::format("{} {}", kErrBadFrameLength.text, n)));
  }
  // The announced length is only a claim: the buffer grows with what
  // arrives, doubling, so it is never more than twice the bytes received.
  std::string body(std::min<std::size_t>(n, kFrameBodyFirstChunk), '\0');
  std::size_t got = 0;
  while (got < n) {
    if (got == body.size()) body.resize(std::min<std::size_t>(n, body.size() * 2));
    Status st = ReadFull(r, std::span<char>(body.data() + got, body.size() - got));
    if (!st) {
      // End of stream inside the body is unexpected once any of it came.
      Error cause = got > 0 && Is(st.error(), kErrEOF) ? Error(kErrUnexpectedEOF) : st.error();
      Error e = WrapAs(Error(kErrReadFrameBody), fmt::format("{}: {}", kErrReadFrameBody.text, cause.Text()));
      return Fail(e.WithDetail(std::make_shared<BodyReadCause>(std::move(cause))));
    }
    got = body.size();
  }
  return body;
}

Status WriteVerdict(ByteWriter& w, Verdict v) {
  if (v.version == 0) v.version = 1;
  auto text = MarshalVerdict(v);
  if (!text) return Fail(Wrap(text.error(), "marshal verdict"));
  if (text->size() <= kReplyFrameLimit) {
    return WriteTwo(w, *text, "write verdict header", "write verdict body");
  }
  Verdict cut;
  cut.version = v.version;
  cut.mode = std::move(v.mode);
  cut.decision = std::move(v.decision);
  auto small = MarshalVerdict(cut);
  if (!small) return Fail(Wrap(small.error(), "marshal truncated verdict"));
  if (small->size() > kReplyFrameLimit) {
    return Fail(Errorf("hookwire: verdict disposition does not fit ({} bytes)", small->size()));
  }
  if (auto st = WriteTwo(w, *small, "write verdict header", "write verdict body"); !st) return st;
  return Fail(Error(kErrVerdictTruncated));
}

VerdictRead ReadVerdict(ByteReader& r) {
  VerdictRead out{Allow(), std::nullopt};
  char h[4];
  if (auto st = ReadFull(r, h); !st) {
    out.err = EndedEarly(st.error()) ? Error(kErrNoVerdictFrame) : Wrap(st.error(), "read verdict header");
    return out;
  }
  const std::uint32_t n = DecodeLength(h);
  if (n == 0 || n > kReplyFrameLimit) {
    out.err = WrapAs(Error(kErrBadVerdictFrameLength), fmt::format("{} {}", kErrBadVerdictFrameLength.text, n));
    return out;
  }
  std::string body(n, '\0');
  if (auto st = ReadFull(r, body); !st) {
    out.err = Wrap(st.error(), "read verdict body");
    return out;
  }
  Verdict v;
  if (auto st = UnmarshalVerdict(body, &v); !st) {
    out.err = Wrap(st.error(), "unmarshal verdict");
    return out;
  }
  out.verdict = std::move(v);
  return out;
}

Status WriteJSONFrame(ByteWriter& w, std::string_view body) {
  if (body.size() > kReplyFrameLimit) {
    return Fail(Errorf("hookwire: approval frame is {} bytes, over {}", body.size(), kReplyFrameLimit));
  }
  return WriteTwo(w, body, "write approval frame header", "write approval frame body");
}

Result<std::string> ReadJSONFrame(ByteReader& r) {
  char h[4];
  if (auto st = ReadFull(r, h); !st) {
    if (EndedEarly(st.error())) return Fail(Error(kErrNoApprovalFrame));
    return Fail(Wrap(st.error(), "read approval frame header"));
  }
  const std::uint32_t n = DecodeLength(h);
  if (n == 0 || n > kReplyFrameLimit) return Fail(Errorf("hookwire: bad approval frame length {}", n));
  std::string body(n, '\0');
  if (auto st = ReadFull(r, body); !st) return Fail(Wrap(st.error(), "read approval frame body"));
  return body;
}

Status WriteApprovalWait(ByteWriter& w, const ApprovalWait& wait) {
  auto text = MarshalApprovalWait(wait);
  if (!text) return Fail(Wrap(text.error(), "marshal approval frame"));
  return WriteJSONFrame(w, *text);
}

Status WriteApprovalResult(ByteWriter& w, const ApprovalResult& result) {
  auto text = MarshalApprovalResult(result);
  if (!text) return Fail(Wrap(text.error(), "marshal approval frame"));
  return WriteJSONFrame(w, *text);
}

Result<ApprovalResult> ReadApprovalResult(ByteReader& r) {
  auto body = ReadJSONFrame(r);
  if (!body) return Fail(body.error());
  ApprovalResult out;
  if (auto st = UnmarshalApprovalResult(*body, &out); !st) return Fail(Wrap(st.error(), "unmarshal approval_result"));
  return out;
}

std::string FrameType(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return {};
  return FrameTypeOf(doc->Root());
}

std::string FrameTypeOf(const json::Value& root) {
  if (!root.IsObject()) return {};
  // As a record with the one field "type": the last matching member wins,
  // null changes nothing, and any other non-string fails the decode.
  std::string type;
  for (const json::Member& m : root.Members()) {
    if (m.key != "type" && !json::EqualFold(m.key, "type")) continue;
    if (m.value.IsNull()) continue;
    if (!m.value.IsString()) return {};
    type.assign(m.value.String());
  }
  return type;
}

}  // namespace tovra::hookwire
