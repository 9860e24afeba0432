#include "internal/classify/secret_scan.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/classify/chunk_cache.h"
#include "internal/classify/chunks.h"
#include "internal/classify/prefilter.h"
#include "internal/classify/text_memo.h"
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

namespace {

// What a walk over a text's chunks did, for the whole-text memo: its chunk
// lookups in order and the span misses it counted.
struct WalkTrail {
  std::vector<ChunkStep> steps;
  std::uint64_t span_misses = 0;
};

// The result under key: from the cache, or scan() (run only on a miss)
// stored.
template <class Scan>
std::shared_ptr<const SecretChunkResult> CachedChunk(const Engine& e, const ChunkKey& key, std::size_t size,
                                                     Scan scan, WalkTrail* trail = nullptr) {
  if (trail != nullptr) trail->steps.push_back({key, size});
  SecretChunkCache* cache = e.Cache();
  if (auto hit = cache->Get(key)) {
    cache->CountHit(size);
    return hit;
  }
  cache->CountMiss(size);
  auto result = std::make_shared<const SecretChunkResult>(scan());
  cache->Put(key, result);
  return result;
}

// Appends the hits of a chunk result with off added to every offset.
void AppendShifted(const SecretChunkResult& r, std::size_t off, std::vector<SecretHit>& out,
                   WalkTrail* trail = nullptr) {
  AddSecretSpanMisses(r.misses);
  if (trail != nullptr) trail->span_misses += r.misses;
  for (const SecretHit& h : r.hits) {
    SecretHit c = h;  // a copy: a cached result is never changed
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
}

// Backslashes that escape a double quote. Walked left to right, each
// backslash takes the byte after it along, so a quote is escaped exactly
// when an odd run of backslashes stands right before it (an escaped
// backslash before a quote is none). Quotes are rarer than backslashes in
// JSON text, so the search goes from quote to quote; each run counted back
// ends at the previous quote at the latest, which keeps the walk linear.
std::vector<std::size_t> EscapedQuotes(std::string_view text) {
  std::vector<std::size_t> out;
  const char* base = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 1; i < n;) {
    const void* q = std::memchr(base + i, '"', n - i);
    if (q == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - base);
    std::size_t run = 0;
    while (run < at && base[at - 1 - run] == '\\') ++run;
    if (run % 2 == 1) out.push_back(at - 1);
    i = at + 1;
  }
  return out;
}

}  // namespace

namespace {

std::shared_ptr<const SecretChunkResult> TracedChunk(const Engine& e, std::string_view chunk, WalkTrail* trail) {
  if (e.Cache() == nullptr) return std::make_shared<const SecretChunkResult>(ScanSecretChunk(e, chunk));
  return CachedChunk(e, e.ChunkKey(chunk), chunk.size(), [&e, chunk] { return ScanSecretChunk(e, chunk); }, trail);
}

std::vector<SecretHit> TracedHits(const Engine& e, std::string_view text, WalkTrail* trail) {
  std::vector<SecretHit> out;
  for (std::size_t off = 0;; off += kChunkStride) {
    std::size_t end = text.size() <= kChunkSize ? text.size()
                                                : SecretChunkEnd(text, off, std::min(text.size(), off + kChunkSize));
    AppendShifted(*TracedChunk(e, text.substr(off, end - off), trail), off, out, trail);
    if (end >= text.size()) break;
  }
  return out;
}

}  // namespace

std::shared_ptr<const SecretChunkResult> SecretChunk(const Engine& e, std::string_view chunk) {
  return TracedChunk(e, chunk, nullptr);
}

std::vector<SecretHit> SecretHits(const Engine& e, std::string_view text) { return TracedHits(e, text, nullptr); }

QuoteView JsonQuoteView(std::string_view text) {
  QuoteView v;
  v.escapes = EscapedQuotes(text);
  if (v.escapes.empty()) return v;
  v.view = std::string(text);
  for (std::size_t at : v.escapes) v.view[at] = ' ';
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
  if (f.rule_id.starts_with("github")) return GithubTokenValid(textfmt::TrimSpace(f.secret));
  if (f.rule_id == "generic-api-key") return false;
  return true;
}

namespace {

// The hits of the text and, when it has escaped quotes, of its JSON-quote
// view, in one walk over chunks whose bounds come from the text. A view
// chunk differs from its text chunk only at the escapes inside it, so its
// cache key is the keyed digest of the text chunk's key and those escapes'
// places: a rescan hashes the text once, not twice, and builds the view only
// when a view chunk must be scanned. A chunk without escapes is its own view.
struct TextAndViewHits {
  std::vector<SecretHit> text;
  std::vector<SecretHit> view;
  std::vector<std::size_t> escapes;
};

TextAndViewHits WalkTextAndView(const Engine& e, std::string_view text, WalkTrail* trail) {
  TextAndViewHits out;
  out.escapes = EscapedQuotes(text);
  if (e.Cache() == nullptr || out.escapes.empty()) {
    out.text = TracedHits(e, text, trail);
    if (!out.escapes.empty()) out.view = SecretHits(e, JsonQuoteView(text).view);
    return out;
  }
  std::string view;
  auto view_bytes = [&](std::size_t off, std::size_t end) {
    if (view.empty()) {
      view = std::string(text);
      for (std::size_t at : out.escapes) view[at] = ' ';
    }
    return std::string_view(view).substr(off, end - off);
  };
  std::string places;
  for (std::size_t off = 0;; off += kChunkStride) {
    std::size_t end = text.size() <= kChunkSize ? text.size()
                                                : SecretChunkEnd(text, off, std::min(text.size(), off + kChunkSize));
    std::string_view chunk = text.substr(off, end - off);
    ChunkKey key = e.ChunkKey(chunk);
    // The text chunk's keyword hits, when it was scanned: its view has the
    // same ones when no keyword holds a space or a backslash.
    std::vector<char> keywords;
    auto r = CachedChunk(e, key, chunk.size(), [&] {
      keywords = e.Detector().KeywordHits(chunk);
      return ResolveSecretFindings(e, chunk, e.Detector().Detect(chunk, keywords));
    }, trail);
    AppendShifted(*r, off, out.text, trail);
    auto first = std::lower_bound(out.escapes.begin(), out.escapes.end(), off);
    auto last = std::lower_bound(first, out.escapes.end(), end);
    if (first == last) {
      AppendShifted(*r, off, out.view, trail);
    } else {
      places.assign("view\0", 5);
      places.append(reinterpret_cast<const char*>(key.data()), key.size());
      for (auto it = first; it != last; ++it) {
        auto rel = static_cast<std::uint32_t>(*it - off);
        places.append(reinterpret_cast<const char*>(&rel), sizeof rel);
      }
      auto rv = CachedChunk(e, e.ChunkKey(places), chunk.size(), [&] {
        std::string_view v = view_bytes(off, end);
        if (keywords.empty() || !e.Detector().KeywordsBlindToQuoteView()) return ScanSecretChunk(e, v);
        return ResolveSecretFindings(e, v, e.Detector().Detect(v, keywords));
      }, trail);
      AppendShifted(*rv, off, out.view, trail);
    }
    if (end >= text.size()) break;
  }
  return out;
}

std::vector<Candidate> WalkedCandidates(const Engine& engine, std::string_view text, WalkTrail* trail) {
  TextAndViewHits both = WalkTextAndView(engine, text, trail);
  std::vector<SecretHit> hits =
      both.escapes.empty() ? std::move(both.text) : UnionByRule(std::move(both.text), std::move(both.view));
  const std::vector<std::size_t>& escapes = both.escapes;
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
    c.mask_spans = ClearOfEscapedQuotes(std::move(h.mask_spans), escapes);
    c.mask_known = h.mask_known;
    c.key = std::move(h.key);
    c.validated = h.validated;
    c.corroborated = true;
    c.demoted = h.span_known && Demoted(text, h.start, h.end);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// A text of one chunk has one chunk key to compute, the same work as the
// memo's, so only longer texts go through the memo. A memo entry answers
// only while every chunk it came from is still cached: the cache's hits,
// order and evictions stay those of the walk it stands for.
std::vector<Candidate> Engine::ScanSecrets(std::string_view text) const {
  if (memo_ == nullptr || text.size() <= kChunkSize) return WalkedCandidates(*this, text, nullptr);
  std::optional<TextMemo::Key> key = memo_->KeyOf(text);
  if (!key) return WalkedCandidates(*this, text, nullptr);
  if (auto known = memo_->Get(*key); known != nullptr && cache_->RevisitAll(known->steps)) {
    AddSecretSpanMisses(known->span_misses);
    return known->candidates;
  }
  WalkTrail trail;
  auto entry = std::make_shared<TextMemoEntry>();
  entry->candidates = WalkedCandidates(*this, text, &trail);
  entry->steps = std::move(trail.steps);
  entry->span_misses = trail.span_misses;
  memo_->Put(*key, entry);
  return entry->candidates;
}

}  // namespace tovra::classify
