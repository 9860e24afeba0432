#include "internal/packwire/decode.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/scan.h"
#include "internal/packwire/container.h"
#include "internal/packwire/record_decl.h"
#include "internal/packwire/strict_keys.h"
#include "internal/packwire/validate.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::packwire {
namespace internal {
namespace {

using json::Value;

// ---- Value decoders. null leaves a text, a number, a time or a nested record
// as it was, and empties a list or an optional record, as a record decoder of
// the platform's JSON facility does.

Status DecodeRecord(const RecordDecl& decl, void* record, const Value& v, const ValuePath& path);

Status ToText(const Value& v, const ValuePath& path, std::string* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(json::MismatchError(v, path.Text(), "string"));
  out->assign(v.String());
  return {};
}

Status ToInt(const Value& v, const ValuePath& path, std::int64_t* out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return Fail(json::MismatchError(v, path.Text(), "integer"));
  auto r = v.Int64();
  if (!r) return Fail(json::MismatchError(v, path.Text(), "integer"));
  *out = *r;
  return {};
}

Status ToOptBool(const Value& v, const ValuePath& path, std::optional<bool>* out) {
  if (v.IsNull()) {
    out->reset();
    return {};
  }
  if (!v.IsBool()) return Fail(json::MismatchError(v, path.Text(), "bool"));
  *out = v.Bool();
  return {};
}

// The zero time of the wire format (year 1), which reads as absent.
constexpr std::int64_t kZeroTimeUnix = -62135596800;

Status ToTime(const Value& v, const ValuePath& path, PackTime* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(Errorf("{}: time is not a JSON string", path.Text()));
  auto t = textfmt::ParseRFC3339Unix(v.String());
  if (!t) return Fail(Wrap(t.error(), path.Text()));
  if (t->seconds == kZeroTimeUnix && t->nanos == 0) {
    out->reset();
    return {};
  }
  using std::chrono::system_clock;
  using Ns = std::chrono::nanoseconds;
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (t->seconds > kMaxSec) {
    *out = system_clock::time_point::max();
  } else if (t->seconds < -kMaxSec) {
    *out = system_clock::time_point::min();
  } else {
    *out = system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(Ns(t->seconds * 1'000'000'000 + t->nanos)));
  }
  return {};
}

template <class T, class Each>
Status ToList(const Value& v, const ValuePath& path, std::string_view type, std::vector<T>* out,
              bool* present, Each each) {
  if (v.IsNull()) {
    out->clear();
    if (present != nullptr) *present = false;
    return {};
  }
  if (!v.IsArray()) return Fail(json::MismatchError(v, path.Text(), type));
  out->clear();
  out->resize(v.size());
  std::size_t i = 0;
  for (const Value e : v.Elements()) {
    if (auto st = each(e, ValuePath{&path, {}, i}, &(*out)[i]); !st) return st;
    ++i;
  }
  if (present != nullptr) *present = true;
  return {};
}

Status ToTextList(const Value& v, const ValuePath& path, std::vector<std::string>* out,
                  bool* present = nullptr) {
  return ToList(v, path, "list of strings", out, present,
                [](const Value& e, const ValuePath& p, std::string* o) { return ToText(e, p, o); });
}

Status ToIntList(const Value& v, const ValuePath& path, std::vector<std::int64_t>* out) {
  return ToList(v, path, "list of integers", out, nullptr,
                [](const Value& e, const ValuePath& p, std::int64_t* o) { return ToInt(e, p, o); });
}

template <class R>
Status ToRecordList(const RecordDecl& decl, const Value& v, const ValuePath& path, std::vector<R>* out,
                    bool* present = nullptr) {
  return ToList(v, path, fmt::format("list of {} records", decl.name), out, present,
                [&decl](const Value& e, const ValuePath& p, R* o) { return DecodeRecord(decl, o, e, p); });
}

template <class R>
Status ToOptRecord(const RecordDecl& decl, const Value& v, const ValuePath& path, std::optional<R>* out) {
  if (v.IsNull()) {
    out->reset();
    return {};
  }
  if (!v.IsObject()) return Fail(json::MismatchError(v, path.Text(), decl.name));
  if (!out->has_value()) out->emplace();
  return DecodeRecord(decl, &**out, v, path);
}

Status DecodeRecord(const RecordDecl& decl, void* record, const Value& v, const ValuePath& path) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail(json::MismatchError(v, path.Text(), decl.name));
  for (const json::Member m : v.Members()) {
    const FieldDecl* field = nullptr;
    for (const FieldDecl& f : decl.fields) {
      if (f.key == m.key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      Error cause = Errorf("json: unknown field {} in {}", textfmt::QuoteText(m.key), path.Text());
      return Fail(WrapAs(cause, fmt::format("packwire: decode pack: unknown_key: {}", cause.Text())));
    }
    if (auto st = field->decode(record, m.value, ValuePath{&path, field->key, 0}); !st) return st;
  }
  return {};
}

// ---- The declarations. Each decoder is a plain function over one field.

#define PW_FIELD(Rec, key, body)                                                         \
  FieldDecl {                                                                            \
    key, nullptr, [](void* r, const Value& v, const ValuePath& p) -> Status {          \
      [[maybe_unused]] auto& rec = *static_cast<Rec*>(r);                                \
      return body;                                                                       \
    }                                                                                    \
  }
#define PW_NESTED(Rec, key, decl, body)                                                  \
  FieldDecl {                                                                            \
    key, &decl, [](void* r, const Value& v, const ValuePath& p) -> Status {            \
      [[maybe_unused]] auto& rec = *static_cast<Rec*>(r);                                \
      return body;                                                                       \
    }                                                                                    \
  }


const FieldDecl kArgBindFields[] = {
    PW_FIELD(ArgBind, "option", ToText(v, p, &rec.option)),
    PW_FIELD(ArgBind, "values", ToTextList(v, p, &rec.values)),
};
const RecordDecl kArgBindDecl{"ArgBind", kArgBindFields};

const FieldDecl kEnvBindFields[] = {
    PW_FIELD(EnvBind, "name", ToText(v, p, &rec.name)),
    PW_FIELD(EnvBind, "values", ToTextList(v, p, &rec.values)),
};
const RecordDecl kEnvBindDecl{"EnvBind", kEnvBindFields};

const FieldDecl kWordPatternFields[] = {
    PW_FIELD(WordPattern, "programs", ToTextList(v, p, &rec.programs)),
    PW_FIELD(WordPattern, "args_any", ToTextList(v, p, &rec.args_any, &rec.args_any_present)),
    PW_FIELD(WordPattern, "args_all", ToTextList(v, p, &rec.args_all, &rec.args_all_present)),
    PW_FIELD(WordPattern, "args_none", ToTextList(v, p, &rec.args_none, &rec.args_none_present)),
    PW_FIELD(WordPattern, "args_seq", ToTextList(v, p, &rec.args_seq, &rec.args_seq_present)),
    PW_NESTED(WordPattern, "arg_binds", kArgBindDecl,
              ToRecordList(kArgBindDecl, v, p, &rec.arg_binds, &rec.arg_binds_present)),
    PW_NESTED(WordPattern, "env_binds", kEnvBindDecl,
              ToRecordList(kEnvBindDecl, v, p, &rec.env_binds, &rec.env_binds_present)),
};
const RecordDecl kWordPatternDecl{"WordPattern", kWordPatternFields};

const FieldDecl kExecIdentityFields[] = {
    PW_FIELD(ExecIdentity, "signing_id", ToText(v, p, &rec.signing_id)),
    PW_FIELD(ExecIdentity, "team_id", ToText(v, p, &rec.team_id)),
    PW_FIELD(ExecIdentity, "platform", ToOptBool(v, p, &rec.platform)),
    PW_FIELD(ExecIdentity, "cdhash", ToText(v, p, &rec.cdhash)),
};
const RecordDecl kExecIdentityDecl{"ExecIdentity", kExecIdentityFields};

const FieldDecl kMatchFields[] = {
    PW_FIELD(Match, "tools", ToTextList(v, p, &rec.tools)),
    PW_FIELD(Match, "command_contains", ToTextList(v, p, &rec.command_contains)),
    PW_FIELD(Match, "path_prefixes", ToTextList(v, p, &rec.path_prefixes)),
    PW_FIELD(Match, "path_suffixes", ToTextList(v, p, &rec.path_suffixes)),
    PW_FIELD(Match, "url_host_suffixes", ToTextList(v, p, &rec.url_host_suffixes)),
    PW_FIELD(Match, "arg_contains", ToTextList(v, p, &rec.arg_contains)),
    PW_FIELD(Match, "exec_binaries", ToTextList(v, p, &rec.exec_binaries)),
    PW_FIELD(Match, "exec_argv_contains", ToTextList(v, p, &rec.exec_argv_contains)),
    PW_FIELD(Match, "net_host_suffixes", ToTextList(v, p, &rec.net_host_suffixes)),
    PW_NESTED(Match, "command_words", kWordPatternDecl, ToRecordList(kWordPatternDecl, v, p, &rec.command_words)),
    PW_FIELD(Match, "tool_types", ToTextList(v, p, &rec.tool_types)),
    PW_NESTED(Match, "pipeline", kWordPatternDecl,
              ToRecordList(kWordPatternDecl, v, p, &rec.pipeline, &rec.pipeline_present)),
    PW_NESTED(Match, "exec_identities", kExecIdentityDecl,
              ToRecordList(kExecIdentityDecl, v, p, &rec.exec_identities, &rec.exec_identities_present)),
    PW_FIELD(Match, "exec_argv_tokens", ToTextList(v, p, &rec.exec_argv_tokens, &rec.exec_argv_tokens_present)),
};
const RecordDecl kMatchDecl{"Match", kMatchFields};

const FieldDecl kRuleFields[] = {
    PW_FIELD(Rule, "id", ToText(v, p, &rec.id)),
    PW_FIELD(Rule, "title", ToText(v, p, &rec.title)),
    PW_FIELD(Rule, "disposition", ToText(v, p, &rec.disposition)),
    PW_NESTED(Rule, "match", kMatchDecl, DecodeRecord(kMatchDecl, &rec.match, v, p)),
    PW_FIELD(Rule, "controls", ToTextList(v, p, &rec.controls)),
    PW_FIELD(Rule, "origin", ToText(v, p, &rec.origin)),
    PW_FIELD(Rule, "mode", ToText(v, p, &rec.mode)),
    PW_FIELD(Rule, "applies_to", ToTextList(v, p, &rec.applies_to)),
    PW_FIELD(Rule, "grants_also", ToTextList(v, p, &rec.grants_also)),
    PW_FIELD(Rule, "unreadable_args", ToText(v, p, &rec.unreadable_args)),
};
const RecordDecl kRuleDecl{"Rule", kRuleFields};

const FieldDecl kEgressAllowFields[] = {
    PW_FIELD(EgressAllow, "host", ToText(v, p, &rec.host)),
    PW_FIELD(EgressAllow, "ports", ToIntList(v, p, &rec.ports)),
};
const RecordDecl kEgressAllowDecl{"EgressAllow", kEgressAllowFields};

const FieldDecl kContainerFields[] = {
    PW_FIELD(ContainerSection, "egress_mode", ToText(v, p, &rec.egress_mode)),
    PW_NESTED(ContainerSection, "egress_allow", kEgressAllowDecl,
              ToRecordList(kEgressAllowDecl, v, p, &rec.egress_allow)),
    PW_FIELD(ContainerSection, "hold_budget_seconds", ToInt(v, p, &rec.hold_budget_seconds)),
    PW_FIELD(ContainerSection, "approval_decision_pubkey", ToText(v, p, &rec.approval_decision_pubkey)),
    PW_FIELD(ContainerSection, "workload_id", ToText(v, p, &rec.workload_id)),
    PW_FIELD(ContainerSection, "workload_name", ToText(v, p, &rec.workload_name)),
    PW_FIELD(ContainerSection, "settings_revision", ToInt(v, p, &rec.settings_revision)),
    PW_FIELD(ContainerSection, "base_version_id", ToText(v, p, &rec.base_version_id)),
    PW_FIELD(ContainerSection, "private_networks", ToText(v, p, &rec.private_networks)),
    PW_FIELD(ContainerSection, "private_cidrs", ToTextList(v, p, &rec.private_cidrs)),
};
const RecordDecl kContainerDecl{"ContainerSection", kContainerFields};

const FieldDecl kExcludeFields[] = {
    PW_FIELD(IdentificationExclude, "team_id", ToText(v, p, &rec.team_id)),
    PW_FIELD(IdentificationExclude, "signing_id", ToText(v, p, &rec.signing_id)),
    PW_FIELD(IdentificationExclude, "path", ToText(v, p, &rec.path)),
    PW_FIELD(IdentificationExclude, "reason", ToText(v, p, &rec.reason)),
};
const RecordDecl kExcludeDecl{"IdentificationExclude", kExcludeFields};

const FieldDecl kIdentificationFields[] = {
    PW_FIELD(Identification, "unlabelled_mode", ToText(v, p, &rec.unlabelled_mode)),
    PW_FIELD(Identification, "unlabelled_floor", ToText(v, p, &rec.unlabelled_floor)),
    PW_FIELD(Identification, "model_hosts", ToTextList(v, p, &rec.model_hosts)),
    PW_NESTED(Identification, "exclude", kExcludeDecl, ToRecordList(kExcludeDecl, v, p, &rec.exclude)),
};
const RecordDecl kIdentificationDecl{"Identification", kIdentificationFields};

const FieldDecl kPackFields[] = {
    PW_FIELD(Pack, "schema", ToText(v, p, &rec.schema)),
    PW_FIELD(Pack, "tenant_id", ToText(v, p, &rec.tenant_id)),
    PW_FIELD(Pack, "cohort", ToText(v, p, &rec.cohort)),
    PW_FIELD(Pack, "serial", ToInt(v, p, &rec.serial)),
    PW_FIELD(Pack, "mode", ToText(v, p, &rec.mode)),
    PW_FIELD(Pack, "catalog_version", ToText(v, p, &rec.catalog_version)),
    PW_FIELD(Pack, "issued_at", ToTime(v, p, &rec.issued_at)),
    PW_FIELD(Pack, "not_after", ToTime(v, p, &rec.not_after)),
    PW_NESTED(Pack, "rules", kRuleDecl, ToRecordList(kRuleDecl, v, p, &rec.rules)),
    PW_FIELD(Pack, "revoked_rule_ids", ToTextList(v, p, &rec.revoked_rule_ids)),
    PW_NESTED(Pack, "container", kContainerDecl, ToOptRecord(kContainerDecl, v, p, &rec.container)),
    PW_NESTED(Pack, "identification", kIdentificationDecl,
              ToOptRecord(kIdentificationDecl, v, p, &rec.identification)),
};
const RecordDecl kPackDecl{"Pack", kPackFields};

#undef PW_FIELD
#undef PW_NESTED

// A pass's problems as one refusal, or success when there are none.
Status Problems(std::string_view prefix, const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  return Fail(fmt::format("{}{}", prefix, fmt::join(problems, "; ")));
}

}  // namespace

const RecordDecl& PackDecl() { return kPackDecl; }

std::string ValuePath::Text() const {
  std::string parent_text = parent != nullptr ? parent->Text() : std::string();
  if (key.empty()) return fmt::format("{}[{}]", parent_text, index);
  return parent_text.empty() ? std::string(key) : fmt::format("{}.{}", parent_text, key);
}

}  // namespace internal

Result<Pack> DecodePack(std::string_view body) {
  using namespace internal;  // NOLINT: the package's own steps
  if (!json::scan::ValidUtf8(body)) {
    return Fail(
        "packwire: body is not valid UTF-8 — invalid bytes decode to U+FFFD, so two distinct bodies would "
        "collapse to one pack and share one digest");
  }
  std::size_t first_end = std::string::npos;
  if (auto st = ScanStrictKeys(body, KnownPackFieldNames(), &first_end); !st) return Fail(st.error());

  // The first value alone is read; what follows it is judged after the
  // decode, as a streaming reader would see it.
  auto doc = json::Parse(first_end == std::string::npos ? body : body.substr(0, first_end));
  if (!doc) return Fail(WrapAs(doc.error(), fmt::format("packwire: decode pack: {}", doc.error().Text())));
  Pack pack;
  if (auto st = DecodeRecord(kPackDecl, &pack, doc->Root(), ValuePath{nullptr, "Pack", 0}); !st) {
    if (st.error().Text().starts_with("packwire: ")) return Fail(st.error());
    return Fail(WrapAs(st.error(), fmt::format("packwire: decode pack: {}", st.error().Text())));
  }
  if (first_end != std::string::npos && json::scan::SkipSpace(body, first_end) != body.size()) {
    return Fail("packwire: trailing content after pack object — a pack is exactly one JSON value");
  }
  if (pack.schema != kSchema) {
    return Fail(fmt::format(
        "packwire: pack schema {} is not {} — refusing a pack this endpoint cannot fully interpret",
        textfmt::QuoteText(pack.schema), textfmt::QuoteText(kSchema)));
  }
  if (auto st = ValidateRuleOrigins(pack); !st) {
    return Fail(WrapAs(st.error(), fmt::format("packwire: {}", st.error().Text())));
  }
  if (auto st = Problems("packwire: ", ValidateOSActionFields(pack)); !st) return Fail(st.error());
  if (auto st = Problems("packwire: ", ValidateV3Fields(pack)); !st) return Fail(st.error());
  if (auto st = Problems("packwire: ", ValidateV5Fields(pack)); !st) return Fail(st.error());
  if (auto st = Problems("packwire: ", ValidateV6Fields(pack)); !st) return Fail(st.error());
  if (pack.container) {
    if (auto st = Problems("packwire: container section: ", ValidateContainerSection(*pack.container)); !st) {
      return Fail(st.error());
    }
  }
  return pack;
}

}  // namespace tovra::packwire
