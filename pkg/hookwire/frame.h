// Length-prefixed framing of the hook wire: a 4-byte big-endian body length,
// then the body (one JSON value). No type byte, terminator or padding. One
// connection carries one request frame and at most one reply frame.
//
// Every writer issues exactly two writes (header, then body), so a stream
// must have one frame writer at a time. Readers check the length before they
// allocate and never read past the frame. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "pkg/hookwire/approval.h"
#include "pkg/hookwire/stream.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hookwire {

// Event and liveness bodies: 1 to kEventFrameLimit bytes.
inline constexpr std::size_t kEventFrameLimit = 1048576;
// Verdict, approval-wait and approval-result bodies: 1 to kReplyFrameLimit.
inline constexpr std::size_t kReplyFrameLimit = 65536;
inline constexpr std::size_t kFrameHeaderSize = 4;

inline constexpr Sentinel kErrNoEventFrame{"hookwire: no event frame"};
inline constexpr Sentinel kErrBadFrameLength{"bad frame length"};
inline constexpr Sentinel kErrReadFrameBody{"read frame body"};
inline constexpr Sentinel kErrVerdictTruncated{"hookwire: verdict explanation truncated to fit the frame budget"};
inline constexpr Sentinel kErrNoVerdictFrame{"hookwire: no verdict frame"};
inline constexpr Sentinel kErrBadVerdictFrameLength{"hookwire: bad verdict frame length"};
inline constexpr Sentinel kErrNoApprovalFrame{"hookwire: no approval frame"};

// The error chain of ReadFrame's short body is "read frame body: <cause>"
// with kErrReadFrameBody recognisable; the read's own error rides along as
// this detail (As<BodyReadCause>(err)->cause).
struct BodyReadCause : ErrorDetail {
  explicit BodyReadCause(Error e) : cause(std::move(e)) {}
  Error cause;
};

// The 4-byte header of a body of n bytes.
std::string FrameHeader(std::size_t n);

// Writes one frame of 1 to kEventFrameLimit bytes (events, liveness).
// Errors: "hookwire: bad frame length N" (nothing written),
// "write frame header: <cause>", "write frame body: <cause>".
Status WriteFrame(ByteWriter& w, std::string_view body);

// Told by ReadFrame the moment a frame's whole header has arrived, before
// its length is checked. An error refuses the frame: ReadFrame reads no
// further and fails as if no header had come.
class HeaderGate {
 public:
  virtual ~HeaderGate() = default;
  virtual Status HeaderArrived() = 0;
};

// The body buffer of ReadFrame starts at this size (or the announced length
// when smaller) and doubles as bytes arrive, so a peer that announces a large
// body and stalls holds only what it sent.
inline constexpr std::size_t kFrameBodyFirstChunk = 4096;

// Reads one frame of 1 to kEventFrameLimit bytes. Errors:
//   header not read in full, or refused by the gate: "hookwire: no event
//     frame: <cause>" (kErrNoEventFrame; the cause is not kept),
//   length 0 or over the limit: "bad frame length N" (kErrBadFrameLength),
//     nothing more read,
//   body not read in full: "read frame body: <cause>" (kErrReadFrameBody).
Result<std::string> ReadFrame(ByteReader& r, HeaderGate* gate = nullptr);

// Writes a verdict frame: version 0 goes out as 1. A verdict whose body is
// over kReplyFrameLimit is cut to version, mode and decision and written,
// and then kErrVerdictTruncated is returned. Other errors: "marshal verdict:
// <cause>", "marshal truncated verdict: <cause>", "hookwire: verdict
// disposition does not fit (N bytes)", "write verdict header: <cause>",
// "write verdict body: <cause>".
Status WriteVerdict(ByteWriter& w, Verdict v);

// Reads one verdict frame, decoded with no defaults filled in. Every failure
// carries the default verdict (Allow()) in `verdict`, so a caller that only
// looks at it fails open. Errors: kErrNoVerdictFrame (end of stream before
// or inside the header), "read verdict header: <cause>", "hookwire: bad
// verdict frame length N" (kErrBadVerdictFrameLength), "read verdict body:
// <cause>", "unmarshal verdict: <cause>". Time-outs stay recognisable.
struct VerdictRead {
  Verdict verdict;
  std::optional<Error> err;
};
VerdictRead ReadVerdict(ByteReader& r);

// The approval-frame writer and reader (limit kReplyFrameLimit). Writer
// errors: "hookwire: approval frame is N bytes, over 65536", "write approval
// frame header: <cause>", "write approval frame body: <cause>". Reader
// errors: kErrNoApprovalFrame, "read approval frame header: <cause>",
// "hookwire: bad approval frame length N", "read approval frame body: <cause>".
Status WriteJSONFrame(ByteWriter& w, std::string_view body);
Result<std::string> ReadJSONFrame(ByteReader& r);

// Encoding failures: "marshal approval frame: <cause>".
Status WriteApprovalWait(ByteWriter& w, const ApprovalWait& wait);
Status WriteApprovalResult(ByteWriter& w, const ApprovalResult& result);
// The zero result on any error; "unmarshal approval_result: <cause>" when
// the body does not decode.
Result<ApprovalResult> ReadApprovalResult(ByteReader& r);

// The body's top-level "type" member (matched as a record field would be);
// empty when the body is not a JSON object, has no "type", or its "type" is
// not a string.
std::string FrameType(std::string_view body);
// The same for a body already parsed (its root value).
std::string FrameTypeOf(const json::Value& root);

}  // namespace tovra::hookwire
