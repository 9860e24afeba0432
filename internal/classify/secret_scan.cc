#include "internal/classify/secret_scan.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/classify/chunk_cache.h"
#include "internal/classify/chunks.h"
#include "internal/classify/prefilter.h"
#include "internal/textfmt/space.h"

namespace tovra::classify {

namespace {

bool PositionLess(const DetectorFinding& a, const DetectorFinding& b) {
  return std::tie(a.start_line, a.start_column, a.rule_id, a.end_line, a.end_column, a.match, a.secret) <
         std::tie(b.start_line, b.start_column, b.rule_id, b.end_line, b.end_column, b.match, b.secret);
}

std::string CursorKey(std::string_view rule, std::string_view text) {
  std::string k;
  k.reserve(rule.size() + 1 + text.size());
  k.append(rule);
  k.push_back('\0');
  k.append(text);
  return k;
}

bool MasksOverlap(const SecretHit& a, const SecretHit& b) {
  for (Range x : a.mask_spans) {
    for (Range y : b.mask_spans) {
      if (Overlaps(x, y)) return true;
    }
  }
  return false;
}

}  // namespace

SecretChunkResult ResolveSecretFindings(const Engine& e, std::string_view chunk,
                                        std::vector<DetectorFinding> findings) {
  std::stable_sort(findings.begin(), findings.end(), PositionLess);
  std::unordered_map<std::string, std::size_t> match_cursor;
  std::unordered_map<std::string, std::size_t> secret_cursor;
  SecretChunkResult out;
  out.hits.reserve(findings.size());
  for (const DetectorFinding& f : findings) {
    SecretHit h;
    h.rule_id = f.rule_id;
    h.key = e.SecretKey(f.rule_id, f.secret);
    h.validated = SecretValidated(f);
    if (!f.match.empty()) {
      std::size_t& cur = match_cursor[CursorKey(f.rule_id, f.match)];
      std::size_t p = cur <= chunk.size() ? chunk.find(f.match, cur) : std::string_view::npos;
      if (p != std::string_view::npos) {
        h.start = p;
        h.end = p + f.match.size();
        h.span_known = true;
        cur = h.end;
      }
    }
    if (h.span_known && !f.secret.empty() && f.match.find(f.secret) != std::string::npos) {
      for (std::size_t q = f.match.find(f.secret); q != std::string::npos;
           q = f.match.find(f.secret, q + f.secret.size())) {
        h.mask_spans.push_back({h.start + q, h.start + q + f.secret.size()});
      }
      h.mask_known = true;
    } else if (h.span_known) {
      h.mask_spans.push_back({h.start, h.end});
      h.mask_known = true;
    } else if (!f.secret.empty()) {
      std::size_t& cur = secret_cursor[CursorKey(f.rule_id, f.secret)];
      std::size_t p = cur <= chunk.size() ? chunk.find(f.secret, cur) : std::string_view::npos;
      if (p != std::string_view::npos) {
        h.mask_spans.push_back({p, p + f.secret.size()});
        h.mask_known = true;
        cur = p + f.secret.size();
      }
    }
    if (!h.span_known) out.misses++;
    out.hits.push_back(std::move(h));
  }
  return out;
}

SecretChunkResult ScanSecretChunk(const Engine& e, std::string_view chunk) {
  return ResolveSecretFindings(e, chunk, e.Detector().Detect(chunk));
}

std::shared_ptr<const SecretChunkResult> SecretChunk(const Engine& e, std::string_view chunk) {
  SecretChunkCache* cache = e.Cache();
  if (cache == nullptr) return std::make_shared<const SecretChunkResult>(ScanSecretChunk(e, chunk));
  ChunkKey key = e.ChunkKey(chunk);
  if (auto hit = cache->Get(key)) {
    cache->CountHit(chunk.size());
    return hit;
  }
  cache->CountMiss(chunk.size());
  auto result = std::make_shared<const SecretChunkResult>(ScanSecretChunk(e, chunk));
  cache->Put(key, result);
  return result;
}

std::vector<SecretHit> SecretHits(const Engine& e, std::string_view text) {
  std::vector<SecretHit> out;
  if (text.size() <= kChunkSize) {
    auto r = SecretChunk(e, text);
    AddSecretSpanMisses(r->misses);
    out = r->hits;  // a copy: the cached result is never changed
    return out;
  }
  for (std::size_t off = 0;; off += kChunkStride) {
    std::size_t nominal = std::min(text.size(), off + kChunkSize);
    std::size_t end = SecretChunkEnd(text, off, nominal);
    auto r = SecretChunk(e, text.substr(off, end - off));
    AddSecretSpanMisses(r->misses);
    for (const SecretHit& h : r->hits) {
      SecretHit c = h;
      if (c.span_known) {
        c.start += off;
        c.end += off;
      }
      for (Range& m : c.mask_spans) {
        m.start += off;
        m.end += off;
      }
      out.push_back(std::move(c));
    }
    if (end >= text.size()) break;
  }
  return out;
}

QuoteView JsonQuoteView(std::string_view text) {
  QuoteView v;
  if (text.find("\\\"") == std::string_view::npos) return v;
  v.view = std::string(text);
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    std::size_t b = text.find('\\', i);
    if (b == std::string_view::npos || b + 1 >= text.size()) break;
    if (text[b + 1] == '"') {
      v.view[b] = ' ';
      v.escapes.push_back(b);
    }
    i = b + 2;
  }
  if (v.escapes.empty()) v.view.clear();
  return v;
}

std::vector<SecretHit> UnionByRule(std::vector<SecretHit> text_hits, std::vector<SecretHit> view_hits) {
  std::vector<SecretHit> out = std::move(view_hits);
  const std::size_t nview = out.size();
  for (SecretHit& t : text_hits) {
    bool folded = false;
    for (std::size_t i = 0; i < nview; ++i) {
      SecretHit& v = out[i];
      if (v.rule_id == t.rule_id && v.mask_known && t.mask_known && MasksOverlap(v, t)) {
        v.mask_spans.insert(v.mask_spans.end(), t.mask_spans.begin(), t.mask_spans.end());
        folded = true;
        break;
      }
    }
    if (!folded) out.push_back(std::move(t));
  }
  return out;
}

std::vector<Range> ClearOfEscapedQuotes(std::vector<Range> ranges, const std::vector<std::size_t>& escapes) {
  if (escapes.empty() || ranges.empty()) return ranges;
  auto escaped = [&escapes](std::size_t pos) { return std::binary_search(escapes.begin(), escapes.end(), pos); };
  std::vector<Range> out;
  out.reserve(ranges.size());
  for (Range r : ranges) {
    if (r.start > 0 && escaped(r.start - 1)) r.start++;
    if (r.end > 0 && escaped(r.end - 1)) r.end--;
    if (r.start < r.end) out.push_back(r);
  }
  return out;
}

std::string GithubChecksum(std::string_view s) {
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned long crc = crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  std::string out(6, '0');
  for (int i = 5; i >= 0 && crc > 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[crc % 62];
    crc /= 62;
  }
  return out;
}

bool GithubTokenValid(std::string_view token) {
  static constexpr std::string_view kPrefixes[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
  bool prefixed = false;
  for (std::string_view p : kPrefixes) prefixed = prefixed || token.starts_with(p);
  if (!prefixed) return false;
  std::string_view rest = token.substr(4);
  if (rest.size() <= 6) return false;
  return rest.substr(rest.size() - 6) == GithubChecksum(rest.substr(0, rest.size() - 6));
}

bool SecretValidated(const DetectorFinding& f) {
  if (f.rule_id.size() <= 5) return true;
  if (f.rule_id.starts_with("github")) return GithubTokenValid(textfmt::TrimSpaceGo(f.secret));
  if (f.rule_id == "generic-api-key") return false;
  return true;
}

std::vector<Candidate> Engine::ScanSecrets(std::string_view text) const {
  std::vector<SecretHit> hits = SecretHits(*this, text);
  QuoteView view = JsonQuoteView(text);
  if (!view.escapes.empty()) hits = UnionByRule(std::move(hits), SecretHits(*this, view.view));
  std::set<std::tuple<std::string_view, std::size_t, std::size_t>> seen;
  std::vector<Candidate> out;
  out.reserve(hits.size());
  for (SecretHit& h : hits) {
    if (h.span_known && !seen.emplace(h.rule_id, h.start, h.end).second) continue;
    Candidate c;
    c.rule = "secret:" + h.rule_id;
    c.klass = "auth";
    c.start = h.start;
    c.end = h.end;
    c.span_known = h.span_known;
    c.mask_spans = ClearOfEscapedQuotes(std::move(h.mask_spans), view.escapes);
    c.mask_known = h.mask_known;
    c.key = std::move(h.key);
    c.validated = h.validated;
    c.corroborated = true;
    c.demoted = h.span_known && Demoted(text, h.start, h.end);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tovra::classify
