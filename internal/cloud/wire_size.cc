#include "internal/cloud/wire_size.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/textfmt/utf8.h"

namespace tovra::cloud {
namespace {

// Extra bytes beyond one per input byte for ASCII, and whether the byte
// starts a multibyte sequence.
constexpr int AsciiExtra(unsigned char c) {
  switch (c) {
    case 0x08: case 0x09: case 0x0A: case 0x0C: case 0x0D: case '"': case '\\':
      return 1;
    case '<': case '>': case '&':
      return 5;
    default:
      return c < 0x20 ? 5 : 0;
  }
}

std::size_t MultibyteExtra(std::string_view s) {
  std::size_t extra = 0;
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const textfmt::DecodedRune d = textfmt::DecodeRune(s);
    if (!d.valid) {
      extra += 5;  // one byte becomes \ufffd (6 bytes)
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      extra += 3;  // three bytes become \u2028 (6 bytes)
    }
    s.remove_prefix(d.size);
  }
  return extra;
}

std::size_t DecimalLen(std::int64_t v) {
  std::size_t n = v < 0 ? 2 : 1;
  std::uint64_t u = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

class Sizer {
 public:
  std::int64_t Total() const { return bytes_ + (members_ >= 2 ? members_ + 1 : 2); }
  bool exact() const { return exact_; }
  void Inexact() { exact_ = false; }

  void Member(std::string_view key, std::size_t value_len) {
    bytes_ += static_cast<std::int64_t>(key.size() + 3 + value_len);
    ++members_;
  }
  void Str(std::string_view key, std::string_view v) { Member(key, JSONStringLen(v)); }
  void OptStr(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Integer(std::string_view key, std::int64_t v) { Member(key, DecimalLen(v)); }
  void Float(std::string_view key, double v) {
    std::size_t len = 0;
    if (!FloatLen(v, &len)) exact_ = false;
    Member(key, len);
  }
  void Timestamp(std::string_view key, const EventTime& t) {
    const std::size_t len = EventTimeLength(t);
    if (len == 0) exact_ = false;
    Member(key, len + 2);
  }
  void OptRaw(std::string_view key, std::string_view raw) {
    if (!raw.empty()) Member(key, CompactLen(raw));
  }
  void OptStrs(std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    std::size_t len = list.size() + 1;
    for (const std::string& s : list) len += JSONStringLen(s);
    Member(key, len);
  }
  void OptLabels(std::string_view key, const std::map<std::string, std::string>& labels) {
    if (labels.empty()) return;
    std::size_t len = labels.size() + 1;
    for (const auto& [k, v] : labels) len += JSONStringLen(k) + JSONStringLen(v) + 1;
    Member(key, len);
  }
  void Risk(std::string_view key, const std::optional<RiskScore>& r) {
    if (!r) return;
    Sizer inner;
    inner.Float("composite", r->composite);
    inner.Float("intrinsic_risk", r->intrinsic_risk);
    inner.Float("behavioral_score", r->behavioral_score);
    inner.Float("policy_score", r->policy_score);
    inner.Float("temporal_modifier", r->temporal_modifier);
    inner.OptStrs("triggered_rules", r->triggered_rules);
    inner.OptStr("explanation", r->explanation);
    if (!inner.exact()) exact_ = false;
    Member(key, static_cast<std::size_t>(inner.Total()));
  }

 private:
  std::int64_t bytes_ = 0;
  std::int64_t members_ = 0;
  bool exact_ = true;
};

}  // namespace

std::size_t JSONStringLen(std::string_view s) {
  std::size_t len = 2 + s.size();
  bool multibyte = false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      multibyte = true;
    } else {
      len += static_cast<std::size_t>(AsciiExtra(c));
    }
  }
  if (multibyte) len += MultibyteExtra(s);
  return len;
}

std::size_t CompactLen(std::string_view raw) {
  std::size_t len = raw.size();
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (in_string) {
      if (c == '\\') {
        // The escaped byte is part of the string; an escaped '<' '>' '&'
        // cannot occur in valid JSON, but count it as the writer would.
        if (i + 1 < raw.size()) {
          const unsigned char n = static_cast<unsigned char>(raw[i + 1]);
          if (n == '<' || n == '>' || n == '&') len += 5;
        }
        ++i;
        continue;
      }
      if (c == '"') in_string = false;
    } else {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        --len;
        continue;
      }
      if (c == '"') in_string = true;
    }
    if (c == '<' || c == '>' || c == '&') {
      len += 5;
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      len += 3;
      i += 2;
    }
  }
  return len;
}

bool FloatLen(double v, std::size_t* len) {
  if (!std::isfinite(v)) {
    *len = 0;
    return false;
  }
  if (v == 0) {
    *len = std::signbit(v) ? 2 : 1;
    return true;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t epos = sci.find('e');
  const std::size_t digits = epos > 1 ? epos - 1 : 1;  // mantissa digits without the point
  int exp = 0;
  std::string_view e = sci.substr(epos + 1);
  const bool exp_negative = e[0] == '-';
  std::from_chars(e.data() + 1, e.data() + e.size(), exp);
  if (exp_negative) exp = -exp;
  const double a = std::fabs(v);
  std::size_t n = negative ? 1 : 0;
  if (a < 1e-6 || a >= 1e21) {
    const int abs_exp = exp < 0 ? -exp : exp;
    n += digits + (digits > 1 ? 1 : 0) + 2 + (abs_exp >= 100 ? 3 : abs_exp >= 10 ? 2 : 1);
  } else if (exp >= static_cast<int>(digits) - 1) {
    n += static_cast<std::size_t>(exp) + 1;
  } else if (exp >= 0) {
    n += digits + 1;
  } else {
    n += 2 + static_cast<std::size_t>(-exp - 1) + digits;
  }
  *len = n;
  return true;
}

WireSize WireBytes(const TovraEvent& e, std::string_view machine_id) {
  Sizer s;
  s.Integer("schema_version", e.schema_version);
  s.Str("event_id", e.event_id);
  s.Str("org_id", e.org_id);
  s.OptStr("machine_id", e.machine_id.empty() ? machine_id : std::string_view(e.machine_id));
  s.Timestamp("timestamp", e.timestamp);
  s.Str("source", e.source);
  s.OptStr("origin", e.origin);
  s.OptStr("workload_id", e.workload_id);
  s.OptStr("run_id", e.run_id);
  s.OptStr("agent_id", e.agent_id);
  s.OptStr("session_id", e.session_id);
  s.OptStr("parent_session_id", e.parent_session_id);
  s.OptStr("parent_action_id", e.parent_action_id);
  s.OptStr("platform", e.platform);
  s.OptStr("action_type", e.action_type);
  s.OptStr("tool_name", e.tool_name);
  s.OptStr("mcp_server", e.mcp_server);
  s.OptRaw("arguments", e.arguments);
  s.OptRaw("result", e.result);
  s.Risk("risk_score", e.risk_score);
  s.OptStr("decision", e.decision);
  s.OptStrs("triggered_rules", e.triggered_rules);
  s.OptStr("canonical_key", e.canonical_key);
  s.OptStr("scoring_source", e.scoring_source);
  s.OptStrs("capabilities", e.capabilities);
  if (e.deviation_score != 0 || std::isnan(e.deviation_score)) s.Float("deviation_score", e.deviation_score);
  s.OptStr("confidence_band", e.confidence_band);
  s.OptStrs("fired_signals", e.fired_signals);
  s.OptStr("signing_id", e.signing_id);
  s.OptStr("team_id", e.team_id);
  if (e.parent_pid != 0) s.Integer("parent_pid", e.parent_pid);
  s.OptStr("session_event", e.session_event);
  s.OptStr("working_dir", e.working_dir);
  s.OptStr("session_name", e.session_name);
  s.OptStr("fingerprint", e.fingerprint);
  s.OptStr("model", e.model);
  s.OptStr("environment", e.environment);
  s.OptLabels("labels", e.labels);
  s.OptStr("payload_s3_pointer", e.payload_s3_pointer);
  if (e.received_at) s.Timestamp("received_at", *e.received_at);
  s.OptStr("ingest_node", e.ingest_node);
  if (!s.exact()) return WireSize{0, false};
  return WireSize{s.Total() + 1, true};
}

}  // namespace tovra::cloud
