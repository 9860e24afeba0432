#include "internal/intent/matcher/records.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/random.h"
#include "internal/hooklog/hooklog.h"
#include "internal/intent/axr/record.h"

namespace tovra::matcher {

bool WordTokenOK(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!(c == '-' || (c >= '0' && c <= '9') || c == ':' || c == '_' || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool AXRTokenOK(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto base = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!base(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (!(base(c) || c == '+' || c == '-' || c == '.' || c == ':')) return false;
  }
  return true;
}

SessionKey MatcherSessionKey(const hookwire::Event& evt) {
  if (evt.session_id.empty()) {
    if (evt.parent_pid >= 1) return {"p", "", evt.parent_pid};
    return {"u", "", 0};
  }
  if (evt.session_id.size() <= 128) return {"h", evt.session_id, 0};
  return {"h", "#" + crypto::SHA256Hex(evt.session_id), 0};
}

std::string MatcherRecords::EpochID() {
  std::call_once(epoch_once_, [this] {
    if (!epoch_.empty()) return;
    if (auto b = crypto::RandomBytes(8)) {
      std::string hex;
      for (unsigned char c : b->view()) hex += fmt::format("{:02x}", c);
      epoch_ = hex;
    } else {
      epoch_ = fmt::format("{:x}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
  });
  return epoch_;
}

void MatcherRecords::SetEpochForTest(std::string epoch) { epoch_ = std::move(epoch); }

std::tuple<std::uint64_t, std::uint64_t, bool> MatcherRecords::Next(const SessionKey& key) {
  std::lock_guard lock(seq_mu_);
  bool evicted = false;
  auto it = by_session_.find(key);
  if (it == by_session_.end()) {
    if (by_session_.size() >= kMaxSessionKeys) {
      auto oldest = by_session_.begin();
      for (auto j = by_session_.begin(); j != by_session_.end(); ++j) {
        if (j->second.used < oldest->second.used) oldest = j;
      }
      by_session_.erase(oldest);
      evicted = true;
    }
    ++gens_;
    it = by_session_.emplace(key, Counter{gens_, 0, 0}).first;
  }
  ++it->second.n;
  it->second.used = ++ticks_;
  return {it->second.gen, it->second.n, evicted};
}

std::shared_ptr<MatcherFrame> MatcherRecords::Arrival(const hookwire::Event& evt) {
  if (!On()) return nullptr;
  const SessionKey key = MatcherSessionKey(evt);
  auto [gen, seq, evicted] = Next(key);
  if (evicted) tally_.seq_evictions.fetch_add(1);
  tally_.stamped.fetch_add(1);
  auto f = std::make_shared<MatcherFrame>();
  f->epoch = EpochID();
  f->gen = gen;
  f->seq = seq;
  f->key_kind = key.kind;
  return f;
}

bool MatcherRecords::AppendRecord(std::string& buf, std::size_t i, const axrmap::Mapped& m) {
  const axr::Record& r = m.record;
  buf += '[';
  buf += std::to_string(i);
  buf += ',';
  int cap = axr::CapabilityIndex(r.Capability());
  if (cap < 0) tally_.invalid_tokens.fetch_add(1);
  buf += std::to_string(cap);
  buf += ',';
  int sens = axr::SensitivityRank(r.Sensitivity());
  if (sens < 0) tally_.invalid_tokens.fetch_add(1);
  buf += std::to_string(sens);
  buf += ",\"";
  if (AXRTokenOK(r.ResourceRoot())) {
    buf += r.ResourceRoot();
  } else {
    tally_.invalid_tokens.fetch_add(1);
  }
  buf += "\",[";
  std::uint64_t held = 0;
  bool first = true;
  for (const auto& s : r.ShapeView()) {
    if (axrmap::InputDerivedShape(s)) {
      ++held;
      continue;
    }
    if (!AXRTokenOK(s)) {
      tally_.invalid_tokens.fetch_add(1);
      continue;
    }
    if (!first) buf += ',';
    first = false;
    buf += '"';
    buf += s;
    buf += '"';
  }
  buf += "],[";
  first = true;
  bool pf = false;
  for (const auto& fl : r.FlagView()) {
    if (fl == "parse-fallback") pf = true;
    if (!AXRTokenOK(fl)) {
      tally_.invalid_tokens.fetch_add(1);
      continue;
    }
    if (!first) buf += ',';
    first = false;
    buf += '"';
    buf += fl;
    buf += '"';
  }
  buf += "],";
  buf += std::to_string(held);
  buf += ']';
  if (held > 0) tally_.shapes_held.fetch_add(held);
  return pf;
}

std::string MatcherRecords::Build(const MatcherFrame& f, std::string_view phase) {
  std::string h;
  h.reserve(160);
  h += R"({"v":1,"seg":"axrmap-shlex-v1","q":"axr1","ep":")";
  if (WordTokenOK(f.epoch)) h += f.epoch;
  h += "\",\"g\":";
  h += std::to_string(f.gen);
  h += ",\"sq\":";
  h += std::to_string(f.seq);
  h += ",\"sk\":\"";
  h += f.key_kind;
  h += '"';
  if (phase == "post") {
    h += R"(,"ph":"post"})";
    tally_.headers.fetch_add(1);
    return h;
  }
  if (!f.failure.empty()) {
    h += R"(,"st":"unjudged")";
    if (WordTokenOK(f.failure)) {
      h += R"(,"why":")";
      h += f.failure;
      h += '"';
    } else {
      tally_.invalid_tokens.fetch_add(1);
    }
    h += '}';
    tally_.unjudged.fetch_add(1);
    return h;
  }
  if (!f.capture) {
    h += R"(,"st":"uncaptured"})";
    tally_.uncaptured.fetch_add(1);
    return h;
  }
  const JudgeCapture& c = *f.capture;
  h += R"(,"st":"judged")";
  if (!f.scope_gap.empty()) {
    if (WordTokenOK(f.scope_gap)) {
      h += R"(,"sg":")";
      h += f.scope_gap;
      h += '"';
    } else {
      tally_.invalid_tokens.fetch_add(1);
    }
  }
  if (c.words_parsed) {
    h += R"(,"ap":1,"aw":)";
    h += std::to_string(c.words);
    if (!c.words_status.empty()) {
      if (WordTokenOK(c.words_status)) {
        h += R"(,"as":")";
        h += c.words_status;
        h += '"';
      } else {
        tally_.invalid_tokens.fetch_add(1);
      }
    }
  } else {
    h += R"(,"ap":0)";
  }
  const std::size_t total = c.mapped.size();
  const std::size_t w = std::min(total, kMaxRecords);
  if (total > kMaxRecords) tally_.records_capped.fetch_add(total - kMaxRecords);
  std::string recs;
  recs.reserve(w * 64);
  bool pf = false;
  for (std::size_t i = 0; i < w; ++i) {
    if (i > 0) recs += ',';
    if (AppendRecord(recs, i, c.mapped[i])) pf = true;
  }
  for (std::size_t i = w; !pf && i < total; ++i) pf = c.mapped[i].record.HasFlag("parse-fallback");
  std::string common = h;
  if (c.mapped_set) common += ",\"n\":" + std::to_string(total);
  if (pf) common += R"(,"pf":1)";
  std::string full = common;
  if (total > w) full += ",\"rx\":" + std::to_string(total - w);
  if (w > 0) full += ",\"r\":[" + recs + "]";
  full += '}';
  if (full.size() > kMaxLabelBytes) {
    std::string short_form = common + R"(,"ov":1)";
    if (total > 0) short_form += ",\"rx\":" + std::to_string(total);
    short_form += '}';
    tally_.oversize.fetch_add(1);
    return short_form;
  }
  tally_.built.fetch_add(1);
  return full;
}

void MatcherRecords::Put(std::map<std::string, std::string>& labels, std::string_view phase,
                         const MatcherFrame* frame) {
  if (frame == nullptr) return;
  try {
    labels[std::string(kLabelKey)] = Build(*frame, phase.empty() ? "pre" : phase);
  } catch (const std::exception& e) {
    // The row goes on without the label.
    tally_.panics.fetch_add(1);
    hooklog::Throttled("matcher records: builder panic recovered ({}); label not written", e.what());
  }
}

std::map<std::string, std::uint64_t> MatcherRecords::Snapshot() const {
  return {{"stamped", tally_.stamped.load()},
          {"built", tally_.built.load()},
          {"headers", tally_.headers.load()},
          {"records_capped", tally_.records_capped.load()},
          {"oversize", tally_.oversize.load()},
          {"panics", tally_.panics.load()},
          {"invalid_tokens", tally_.invalid_tokens.load()},
          {"shapes_held", tally_.shapes_held.load()},
          {"unjudged", tally_.unjudged.load()},
          {"uncaptured", tally_.uncaptured.load()},
          {"seq_evictions", tally_.seq_evictions.load()}};
}

}  // namespace tovra::matcher
