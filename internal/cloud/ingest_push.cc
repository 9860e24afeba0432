#include "internal/cloud/ingest_push.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/cloud/event_json.h"
#include "internal/cloud/startup_tables.h"
#include "internal/drops/default.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"

namespace tovra::cloud {
namespace {

std::string Head(std::string_view body) { return std::string(body.substr(0, kIngestErrorBodyCap)); }

}  // namespace

Result<IngestAnswer> DecodeIngestAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  IngestAnswer a;
  json::Fields f("ingestResult");
  f.OptInt("accepted", &a.accepted)
      .OptInt("rejected", &a.rejected)
      .Custom("errors",
              [&a](const json::Value& v, const std::string& path) -> Status {
                a.errors.clear();
                if (v.IsNull()) return {};
                if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of ingest errors"));
                for (const json::Value& el : v.Elements()) {
                  IngestErrorEntry e;
                  json::Fields ef("ingestError");
                  ef.Int("index", &e.index).String("reason", &e.reason);
                  if (auto st = ef.DecodeAt(el, path); !st) return st;
                  a.errors.push_back(std::move(e));
                }
                return {};
              })
      .Custom("accepted_label_keys", [&a](const json::Value& v, const std::string&) -> Status {
        a.accepted_label_keys = std::string(v.Raw());
        return {};
      });
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  if (!doc->Root().IsObject()) return Fail("ingest answer is not an object");
  return a;
}

PushResult PartialIngestResult(std::span<const TovraEvent> batch, std::int64_t accepted, std::int64_t rejected,
                               const std::vector<IngestErrorEntry>& errors) {
  std::vector<const TovraEvent*> v;
  v.reserve(batch.size());
  for (const TovraEvent& e : batch) v.push_back(&e);
  return PartialIngestResult(std::span<const TovraEvent* const>(v), accepted, rejected, errors);
}

PushResult PartialIngestResult(std::span<const TovraEvent* const> batch, std::int64_t accepted, std::int64_t rejected,
                               const std::vector<IngestErrorEntry>& errors) {
  const auto b = static_cast<std::int64_t>(batch.size());
  const std::int64_t n = std::clamp<std::int64_t>(rejected, 0, b);
  const bool all_dropped = b > 0 && std::all_of(batch.begin(), batch.end(), [](const TovraEvent* e) {
    return e->action_type == "EVENT_DROPPED";
  });
  const std::string fallback = all_dropped ? "EVENT_DROPPED" : "unknown";
  const DropReasonTable& r = DropReasons();
  PushResult out;
  std::map<std::int64_t, std::string> retry;
  std::int64_t reached = 0;
  for (const IngestErrorEntry& e : errors) {
    if (reached >= n) break;
    ++reached;
    const bool inside = e.index >= 0 && e.index < b;
    const std::string& action = inside ? batch[static_cast<std::size_t>(e.index)]->action_type : fallback;
    if (!inside || retry.contains(e.index) || e.reason.find(kFutureSkewReason) == std::string::npos) {
      const drops::Reason why = e.reason.empty() ? r.ingest_rejected_422 : r.ingest_rejected_422.Named(e.reason);
      drops::Record(why, action);
    } else {
      retry.emplace(e.index, e.reason);
    }
  }
  if (n > reached) drops::RecordN(r.ingest_reason_elided, fallback, static_cast<std::uint64_t>(n - reached));
  log::Warn("ingest accepted {} and rejected {} of {} events (first reason: {})", accepted, rejected, b,
            errors.empty() ? std::string("none given") : errors.front().reason);
  out.accepted = b - n;
  out.rejected = n;
  if (!retry.empty()) out.retryable = std::move(retry);
  return out;
}

void Client::LearnFromIngestAnswer(std::string_view body) {
  auto a = DecodeIngestAnswer(body);
  if (!a || !a->accepted || !a->rejected) return;
  label_keys_.Learn(a->accepted_label_keys);
}

bool Client::AcceptsLabelKey(std::string_view key) const { return label_keys_.Accepts(key); }

Result<PushResult> Client::PushEventsResult(std::vector<TovraEvent>& batch) {
  if (!machine_id_.empty()) {
    for (TovraEvent& e : batch) {
      if (e.machine_id.empty()) e.machine_id = machine_id_;
    }
  }
  // An event the encoder refuses is booked (AdmitEvent) and left out; it
  // never fails the others.
  std::vector<TovraEvent> sent;
  std::vector<std::string> encoded;
  encoded.reserve(batch.size());
  for (const TovraEvent& e : batch) {
    auto line = EncodeTovraEvent(e);
    if (!line) {
      AdmitEvent(e);
      continue;
    }
    encoded.push_back(std::move(*line));
    sent.push_back(e);
  }
  return PushEncoded(sent, encoded);
}

Result<PushResult> Client::PushEncoded(std::span<const TovraEvent> batch, std::span<const std::string> encoded) {
  std::vector<const TovraEvent*> v;
  v.reserve(batch.size());
  for (const TovraEvent& e : batch) v.push_back(&e);
  return PushEncoded(std::span<const TovraEvent* const>(v), encoded);
}

Result<PushResult> Client::PushEncoded(std::span<const TovraEvent* const> batch,
                                       std::span<const std::string> encoded) {
  std::string body = "{\"events\":[";
  std::size_t total = body.size() + 2;
  for (const std::string& s : encoded) total += s.size() + 1;
  body.reserve(total);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) body.push_back(',');
    body += encoded[i];
  }
  body += "]}";
  std::string base = IngestURL();
  if (base.empty()) base = api_url_;
  auto req = NewOriginRequest(base, "POST", base + "/v1/ingest", std::move(body));
  if (!req) return Fail(Wrap(req.error(), "create events request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create events request"));
  auto resp = Send(*req, kIngestAnswerCap);
  if (!resp) return Fail(Wrap(resp.error(), "events request failed"));
  ingest_clock_.Observe(resp->header, clock_->Now());
  LearnFromIngestAnswer(resp->body);
  const auto b = static_cast<std::int64_t>(batch.size());
  const int status = resp->status;
  if (status == 200 || status == 201 || status == 202 || status == 204) {
    log::Debug("pushed {} events to cloud (v2 ingest)", b);
    if (auto a = DecodeIngestAnswer(resp->body); a && a->rejected.value_or(0) > 0) {
      return PartialIngestResult(batch, a->accepted.value_or(0), *a->rejected, a->errors);
    }
    return PushResult{.accepted = b, .rejected = 0, .retryable = std::nullopt};
  }
  if (status == 422) {
    auto d = std::make_shared<PermanentRejectionError>();
    d->batch = b;
    if (auto a = DecodeIngestAnswer(resp->body); a) {
      for (const IngestErrorEntry& e : a->errors) d->reasons[e.index] = e.reason;
    }
    return Fail(Errorf("ingest permanently rejected all {} events (422)", b).WithDetail(std::move(d)));
  }
  if (status == 429) {
    auto d = std::make_shared<RateLimitedError>();
    if (auto ra = ParseRetryAfter(resp->header.Get("Retry-After"), clock_->Now().wall)) {
      d->retry_after = *ra;
      d->has_retry_after = true;
    }
    d->remaining = HeaderInt(resp->header, "X-RateLimit-Remaining");
    d->limit = HeaderInt(resp->header, "X-RateLimit-Limit");
    d->batch = b;
    d->body = Head(resp->body);
    const std::string wait = d->has_retry_after ? textfmt::FormatDuration(d->retry_after) : std::string("none");
    return Fail(Errorf("events push returned status 429 (rate limited) retry_after={} remaining={} limit={} body={} "
                       "batch_size={}",
                       wait, d->remaining, d->limit, d->body, b)
                    .WithDetail(std::move(d)));
  }
  std::string first;
  if (!batch.empty()) {
    const TovraEvent& e = *batch.front();
    first = fmt::format("first={{id:{} source:{} action_type:{} tool:{} args_len:{} result_len:{}}}", e.event_id,
                        e.source, e.action_type, e.tool_name, e.arguments.size(), e.result.size());
  }
  return Fail(Errorf("events push returned status {} body={} batch_size={} {}", status, Head(resp->body), b, first));
}

Status Client::PushEvents(std::vector<TovraEvent>& batch) {
  auto r = PushEventsResult(batch);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tovra::cloud
