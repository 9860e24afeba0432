#include "internal/hookapproval/queue.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <span>

#include "internal/approval/errors.h"
#include "internal/drops/default.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookverdict/shapes.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textutil/cut.h"

namespace tovra::hookapproval {
namespace {

constexpr std::string_view kActionType = "MCP_TOOL_CALL";

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void PutLength(EVP_MD_CTX* ctx, std::uint64_t n) {
  unsigned char b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  EVP_DigestUpdate(ctx, b, sizeof b);
}

}  // namespace

std::string ServerName(std::string_view tool) {
  constexpr std::string_view kPrefix = "mcp__";
  if (tool.starts_with(kPrefix)) {
    std::string_view rest = tool.substr(kPrefix.size());
    if (std::size_t at = rest.find("__"); at != std::string_view::npos && at > 0) return std::string(rest.substr(0, at));
  }
  return "local";
}

std::string DedupKey(std::string_view sid, std::string_view tool, std::string_view input) {
  DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (std::string_view f : {sid, tool, input}) {
    PutLength(ctx.get(), f.size());
    EVP_DigestUpdate(ctx.get(), f.data(), f.size());
  }
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : std::span<const unsigned char>(md, len)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string ClampArgsJSON(std::string_view input) {
  if (input.size() <= kArgsCap) return std::string(input);
  const std::size_t cut = textutil::CutIndex(input, static_cast<std::int64_t>(kArgsCap));
  json::Writer w;
  w.BeginObject();
  w.IntField("original_bytes", static_cast<std::int64_t>(input.size()));
  w.StringField("prefix", input.substr(0, cut));
  w.BoolField("tovra_truncated", true);
  w.EndObject();
  Result<std::string> out = w.Finish();
  if (!out) return R"j({"tovra_truncated":true,"prefix":"(marshal failed)"})j";
  return *out;
}

Queue::Queue(QueueOptions opts) : opts_(std::move(opts)) {}

Queue::~Queue() {
  ch_.Close();
  Join();
}

void Queue::Maybe(std::string_view sid, std::string_view label, std::string_view decision,
                  std::string_view response_name, const hookwire::Event& evt) {
  if (label != "enforce" || decision != "ask" || evt.phase == "post") return;
  if (!hookverdict::HookCannotAsk(evt)) return;
  if (ch_.TrySend(Candidate{std::string(sid), evt, std::string(response_name)}) != task::SendResult::kSent) {
    Drop(&DropReasons::channel_saturated);
  }
}

void Queue::Drop(drops::Reason DropReasons::*which) {
  if (opts_.drops) drops::Record(opts_.drops().*which, kActionType);
}

void Queue::Start(const task::Context& ctx) {
  if (writer_.joinable()) return;
  writer_ = std::thread([this, ctx] { Drain(ctx); });
}

void Queue::Join() {
  if (writer_.joinable()) writer_.join();
}

void Queue::Drain(task::Context ctx) {
  while (std::optional<Candidate> c = ch_.Receive(ctx)) {
    std::shared_ptr<approval::DB> store = opts_.shared_store ? opts_.shared_store() : nullptr;
    if (!store) {
      if (!own_) {
        Result<std::shared_ptr<approval::DB>> db =
            opts_.open_store ? opts_.open_store(opts_.data_dir) : approval::DB::Open(opts_.data_dir);
        if (!db) {
          Drop(&DropReasons::db_open_failed);
          log::Warn("hook approval: open db in {}: {} \u2014 candidate dropped (tool={})", opts_.data_dir, db.error(),
                    hooklog::LogSafe(c->evt.tool_name));
          continue;
        }
        own_ = *db;
      }
      store = own_;
    }
    Record(*store, *c);
  }
  if (own_) {
    (void)own_->Close();
    own_.reset();
  }
}

void Queue::Record(approval::DB& store, const Candidate& c) {
  const hookwire::Event& e = c.evt;
  std::string agent = e.platform;
  if (!e.harness_agent_type.empty()) {
    agent += ":";
    agent += opts_.agent_label ? opts_.agent_label(e.harness_agent_type) : e.harness_agent_type;
  }
  Result<approval::DB::Created> r =
      store.CreateIfAbsent(c.session_id, agent, e.tool_name, ClampArgsJSON(e.tool_input), ServerName(e.tool_name),
                           std::nullopt, c.risk_level, kRowTTLSeconds, DedupKey(c.session_id, e.tool_name, e.tool_input));
  if (!r) {
    if (Is(r.error(), approval::kErrQueueAtCapacity)) {
      Drop(&DropReasons::queue_full);
      log::Warn("hook approval: pending queue at cap \u2014 candidate dropped (tool={} platform={})",
                hooklog::LogSafe(e.tool_name), hooklog::LogSafe(e.platform));
      return;
    }
    Drop(&DropReasons::create_failed);
    log::Warn("hook approval: create row: {} \u2014 candidate dropped (tool={})", r.error(),
              hooklog::LogSafe(e.tool_name));
    return;
  }
  if (r->created) {
    log::Info("hook approval: queued pending approval (tool={} platform={} session={})", hooklog::LogSafe(e.tool_name),
              hooklog::LogSafe(e.platform), hooklog::LogSafe(c.session_id));
  }
}

}  // namespace tovra::hookapproval
