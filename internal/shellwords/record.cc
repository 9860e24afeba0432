#include "internal/shellwords/record.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/json/writer.h"
#include "internal/shellwords/parse.h"
#include "internal/shellwords/record_walk.h"
#include "internal/textfmt/space.h"

namespace tovra::shellwords {

namespace {

std::string StatusOf(const Result& r) {
  if (r.status == kStatusNone) return "absent";
  if (r.status == kStatusCapped || r.status == kStatusParseFailed) return "unparsable";
  static constexpr std::string_view kInterpreterReasons[] = {
      kReasonBase64Pipe,          kReasonEvalDynamic,          kReasonDashCDynamic,
      kReasonInterpreterInline,   kReasonPipeToInterpreter,    kReasonHeredocToInterpreter};
  for (const std::string& o : r.opaque) {
    if (std::find(std::begin(kInterpreterReasons), std::end(kInterpreterReasons), o) !=
        std::end(kInterpreterReasons)) {
      return "opaque_interpreter";
    }
  }
  return r.opaque.empty() ? "ok" : "partial";
}

void StringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

tovra::Result<std::string> EncodeOnce(const CommandRecord& r) {
  json::Writer w;
  w.BeginObject();
  w.IntField("v", r.v);
  w.StringField("parser", r.parser);
  w.StringField("status", r.status);
  w.Key("segs");
  w.BeginArray();
  for (const Segment& s : r.segs) {
    w.BeginObject();
    w.IntField("depth", s.depth);
    w.StringField("chain", s.chain);
    w.IntField("pipe", s.pipe);
    StringList(w, "wrap", s.wrap);
    w.StringField("prog", s.prog);
    StringList(w, "pos", s.pos);
    StringList(w, "flags", s.flags);
    w.Key("args");
    w.BeginArray();
    for (const Arg& a : s.args) {
      w.BeginObject();
      w.StringField("role", a.role);
      w.StringField("mask", a.mask);
      w.StringField("len", a.len);
      w.EndObject();
    }
    w.EndArray();
    w.Key("redir");
    w.BeginArray();
    for (const Redir& d : s.redir) {
      w.BeginObject();
      w.StringField("op", d.op);
      w.StringField("role", d.role);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  StringList(w, "eff", r.eff);
  w.IntField("opaque", r.opaque);
  if (r.trunc) w.BoolField("trunc", true);
  w.EndObject();
  return w.Finish();
}

}  // namespace

std::pair<std::string, int> RecordStatus(std::string_view text) {
  if (textfmt::TrimSpaceASCII(text).empty()) return {"absent", 0};
  Result r = Parse(text, Options{});
  return {StatusOf(r), static_cast<int>(r.opaque.size())};
}

CommandRecord Record(std::string_view text, const RecordOptions& options) {
  CommandRecord rec;
  if (textfmt::TrimSpaceASCII(text).empty()) {
    rec.status = "absent";
    return rec;
  }
  Result r = Parse(text, Options{.fold_case = false, .timeout = options.timeout});
  rec.opaque = static_cast<int>(r.opaque.size());
  rec.status = StatusOf(r);
  if (rec.status == "unparsable") return rec;
  std::optional<std::vector<Segment>> segs = WalkRecord(text, options.mask, options.timeout);
  if (!segs) {
    rec.status = "unparsable";
    return rec;
  }
  rec.segs = std::move(*segs);
  return rec;
}

CommandRecord RecordMasked(std::string_view masked, const RecordOptions& options) {
  static const RE2* marker = new RE2(R"(<tovra:masked:([a-z0-9:-]+)>)");
  std::string line;
  line.reserve(masked.size());
  re2::StringPiece rest(masked.data(), masked.size());
  re2::StringPiece m[2];
  while (marker->Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 2)) {
    size_t at = static_cast<size_t>(m[0].data() - rest.data());
    line.append(rest.data(), at);
    line.append("TPH_");
    for (char c : m[1]) {
      line.push_back(c == '-' || c == ':' ? '_'
                                          : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    rest.remove_prefix(at + m[0].size());
  }
  line.append(rest.data(), rest.size());
  return Record(line, options);
}

std::string Encode(CommandRecord record) {
  tovra::Result<std::string> text = EncodeOnce(record);
  if (!text) return "";
  if (text->size() <= kMaxRecordBytes) return std::move(*text);
  // Too long: keep the longest run of leading segments that fits. The
  // encoding is the segments' own encodings joined by commas, so the size of
  // every prefix follows from one encoding of each segment.
  std::vector<Segment> segs = std::move(record.segs);
  record.segs.clear();
  record.trunc = true;
  tovra::Result<std::string> bare = EncodeOnce(record);
  if (!bare) return "";
  size_t total = bare->size();
  size_t keep = 0;
  for (; keep < segs.size(); ++keep) {
    CommandRecord one;
    one.segs.push_back(segs[keep]);
    CommandRecord none;
    tovra::Result<std::string> with = EncodeOnce(one);
    tovra::Result<std::string> without = EncodeOnce(none);
    if (!with || !without) return "";
    size_t add = with->size() - without->size() + (keep > 0 ? 1 : 0);
    if (total + add > kMaxRecordBytes) break;
    total += add;
  }
  segs.resize(keep);
  record.segs = std::move(segs);
  while (true) {
    tovra::Result<std::string> out = EncodeOnce(record);
    if (!out) return "";
    if (out->size() <= kMaxRecordBytes) return std::move(*out);
    if (record.segs.empty()) return "";
    record.segs.pop_back();
  }
}

}  // namespace tovra::shellwords
