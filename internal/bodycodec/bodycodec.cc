#include "internal/bodycodec/bodycodec.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <memory>

#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::bodycodec {
namespace {

enum class Coding { kIdentity, kGzip, kDeflate, kZstd, kUnknown };

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Coding Select(std::string_view header) {
  std::string v(Trim(header));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto comma = v.find(','); comma != std::string::npos) v = std::string(Trim(std::string_view(v).substr(0, comma)));
  if (v.empty() || v == "identity") return Coding::kIdentity;
  if (v == "gzip") return Coding::kGzip;
  if (v == "deflate") return Coding::kDeflate;
  if (v == "zstd") return Coding::kZstd;
  return Coding::kUnknown;
}

const char* Name(Coding c) {
  switch (c) {
    case Coding::kGzip: return "gzip";
    case Coding::kDeflate: return "deflate";
    case Coding::kZstd: return "zstd";
    default: return "identity";
  }
}

// The outcome of one decoder run: the output (at most limit bytes) and how
// it ended.
struct Run {
  std::string out;
  enum { kDone, kStartFailed, kReadFailed } end = kDone;
  std::string err;
};

constexpr std::size_t kStep = 64 * 1024;

// zlib for gzip (windowBits 31, members concatenated) and deflate (15).
Run Inflate(std::string_view in, bool gzip, std::size_t limit) {
  Run r;
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 31 : 15) != Z_OK) {
    r.end = Run::kStartFailed;
    r.err = "inflate init failed";
    return r;
  }
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::array<char, kStep> buf;
  bool started = false;
  while (r.out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(std::min(buf.size(), limit - r.out.size()));
    const uInt avail_before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    r.out.append(buf.data(), avail_before - zs.avail_out);
    if (rc == Z_STREAM_END) {
      started = true;
      // Another gzip member may follow.
      if (gzip && zs.avail_in > 0) {
        if (inflateReset(&zs) != Z_OK) break;
        continue;
      }
      return r;
    }
    if (rc == Z_OK) {
      started = true;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // Input ended before the stream did.
      r.end = started || !r.out.empty() ? Run::kReadFailed : Run::kStartFailed;
      r.err = in.empty() ? "EOF" : "unexpected EOF";
      return r;
    }
    // A bad header before any output is a start failure, like a reader that
    // cannot be made.
    r.end = (!started && r.out.empty()) ? Run::kStartFailed : Run::kReadFailed;
    r.err = zs.msg != nullptr ? zs.msg : "corrupt input";
    return r;
  }
  return r;
}

Run Unzstd(std::string_view in, std::size_t limit) {
  Run r;
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds || ZSTD_isError(ZSTD_initDStream(ds.get()))) {
    r.end = Run::kStartFailed;
    r.err = "zstd init failed";
    return r;
  }
  if (in.empty()) {
    r.end = Run::kStartFailed;
    r.err = "unexpected EOF";
    return r;
  }
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::array<char, kStep> buf;
  std::size_t last = 1;
  while (r.out.size() < limit) {
    ZSTD_outBuffer ob{buf.data(), std::min(buf.size(), limit - r.out.size()), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) {
      r.end = Run::kReadFailed;
      r.err = ZSTD_getErrorName(last);
      return r;
    }
    r.out.append(buf.data(), ob.pos);
    if (last == 0 && ib.pos == ib.size) return r;
    if (ob.pos == 0 && ib.pos == ib.size) {
      r.end = Run::kReadFailed;
      r.err = "unexpected EOF";
      return r;
    }
  }
  return r;
}

Decoded Decode(std::string_view body, std::string_view header, std::int64_t max_out, bool best_effort) {
  const char* who = best_effort ? "decompress-besteffort" : "decompress";
  if (max_out < 0) {
    log::Warn("decompress: maxOut={} is negative, clamping to 0 (empty body)", max_out);
    max_out = 0;
  }
  const auto cap = static_cast<std::size_t>(max_out);
  const Coding coding = Select(header);
  if (coding == Coding::kUnknown) {
    log::Warn("{}: unknown Content-Encoding={} (body len={}) — falling back to raw", who, textfmt::QuoteText(header),
              body.size());
    return {};
  }
  if (coding == Coding::kIdentity) {
    if (body.size() > cap) {
      log::Warn("{}(identity): body exceeds {} bytes, truncating", who, cap);
      return {std::string(body.substr(0, cap)), true};
    }
    return {std::string(body), true};
  }
  // One byte past the cap tells that the cap was passed.
  Run r = coding == Coding::kZstd ? Unzstd(body, cap + 1) : Inflate(body, coding == Coding::kGzip, cap + 1);
  if (r.end == Run::kStartFailed) {
    log::Warn("{}({}): new reader: {}", who, Name(coding), r.err);
    return {};
  }
  if (r.end == Run::kReadFailed && !best_effort) {
    log::Warn("{}({}): read: {}", who, Name(coding), r.err);
    return {};
  }
  if (r.out.size() > cap) {
    if (!best_effort) log::Warn("{}({}): body exceeds {} bytes, truncating", who, Name(coding), cap);
    r.out.resize(cap);
  }
  return {std::move(r.out), true};
}

}  // namespace

Decoded Decompress(std::string_view body, std::string_view content_encoding, std::int64_t max_out) {
  return Decode(body, content_encoding, max_out, false);
}

Decoded DecompressBestEffort(std::string_view body, std::string_view content_encoding, std::int64_t max_out) {
  return Decode(body, content_encoding, max_out, true);
}

}  // namespace tovra::bodycodec
