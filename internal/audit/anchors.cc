#include "internal/audit/anchors.h"

#include <map>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/textfmt/quote.h"

namespace tovra::audit {
namespace {

Status DecodeBinding(const json::Value& v, const std::string& path, AnchorBinding* out) {
  json::Fields f("AnchorBinding");
  f.String("id", &out->id)
      .String("pubkey", &out->pubkey)
      .OptString("rotated_from_binding_id", &out->rotated_from_binding_id)
      .String("created_at", &out->created_at)
      .OptString("retired_at", &out->retired_at);
  return f.DecodeAt(v, path);
}

// A JSON array of bindings; null is an empty list.
Status DecodeBindings(const json::Value& v, const std::string& path, std::vector<AnchorBinding>* out) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (!v.IsArray()) {
    return Fail(
        Errorf("json: cannot decode {} into a value of type list of anchor bindings", json::KindName(v.kind())));
  }
  std::vector<AnchorBinding> list;
  for (const json::Value& el : v.Elements()) {
    AnchorBinding b;
    if (auto st = DecodeBinding(el, path, &b); !st) return st;
    list.push_back(std::move(b));
  }
  *out = std::move(list);
  return {};
}

}  // namespace

Result<std::vector<AnchorBinding>> ParseAnchorExport(std::string_view bytes) {
  auto fail = [](const Error& cause) {
    return Fail(WrapAs(cause, fmt::format("anchor export is neither a {{\"pubkeys\":[…]}} envelope nor a JSON "
                                          "array: {}",
                                          cause.Text())));
  };
  auto doc = json::Parse(bytes);
  if (!doc) return fail(doc.error());
  const json::Value root = doc->Root();
  if (root.IsObject()) {
    if (auto member = root.Find("pubkeys"); member && member->IsArray()) {
      std::vector<AnchorBinding> list;
      if (DecodeBindings(*member, "AnchorBinding", &list)) return list;
    }
  }
  std::vector<AnchorBinding> list;
  if (auto st = DecodeBindings(root, "AnchorBinding", &list); !st) return fail(st.error());
  return list;
}

void CheckLineageAnchor(VerifyResult& r, std::span<const LineageHandoff> handoffs,
                        std::span<const AnchorBinding> bindings) {
  std::map<std::string, const AnchorBinding*> by_id;
  for (const AnchorBinding& b : bindings) by_id[b.id] = &b;
  auto mismatch = [&](std::string msg) {
    r.lineage_mismatch = true;
    r.problems.push_back("LINEAGE ANCHOR MISMATCH: " + msg);
  };
  int n = 0;
  for (const LineageHandoff& h : handoffs) {
    ++n;
    const std::string q = textfmt::QuoteText(h.binding_id);
    auto it = by_id.find(h.binding_id);
    if (it == by_id.end()) {
      mismatch(fmt::format("local handoff #{} names server binding {}, which does not exist in the anchor", n, q));
      continue;
    }
    const AnchorBinding& b = *it->second;
    if (!PemTrimEqual(b.pubkey, h.new_pubkey)) {
      mismatch(fmt::format("local handoff #{}: server binding {} carries a DIFFERENT pubkey than the handoff row names",
                           n, q));
      continue;
    }
    if (!b.rotated_from_binding_id || b.rotated_from_binding_id->empty()) {
      mismatch(fmt::format(
          "local handoff #{}: server binding {} has no rotated_from_binding_id — the server never recorded this as a "
          "rotation",
          n, q));
      continue;
    }
    auto pred = by_id.find(*b.rotated_from_binding_id);
    if (pred == by_id.end()) {
      mismatch(fmt::format("local handoff #{}: server binding {} rotated_from {}, which does not exist in the anchor", n,
                           q, textfmt::QuoteText(*b.rotated_from_binding_id)));
      continue;
    }
    if (!PemTrimEqual(pred->second->pubkey, h.signer_pub)) {
      mismatch(fmt::format(
          "local handoff #{}: the server's predecessor binding carries a different pubkey than the key that signed the "
          "handoff row",
          n));
    }
  }
  r.lineage_anchored = r.lineage_mismatch ? "false" : "true";
}

}  // namespace tovra::audit
