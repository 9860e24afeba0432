#include "internal/daemon/classify_labels.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "internal/classify/mask.h"
#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textutil/cut.h"

namespace tovra::daemon {
namespace {

// Last seen values of the engine's process-wide counters: a call that sees
// growth records one loss, however much they grew.
std::atomic<std::uint64_t> g_span_miss_mark{0};
std::atomic<std::uint64_t> g_zero_width_mark{0};
std::atomic<void (*)(std::string_view)> g_loss_hook{nullptr};

void RecordLoss(const drops::Reason& reason, std::string_view name) {
  if (auto* hook = g_loss_hook.load(std::memory_order_acquire)) {
    hook(name);
    return;
  }
  drops::Record(reason, "");
}

const MainDropReasons& Reasons() { return InitPackageTables().drops; }

void RecordGrowth(std::atomic<std::uint64_t>& mark, std::uint64_t now, const drops::Reason& reason,
                  std::string_view name) {
  if (now <= mark.load(std::memory_order_acquire)) return;
  if (mark.exchange(now, std::memory_order_acq_rel) < now) RecordLoss(reason, name);
}

// The readable name of a failure's type.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t.name();
  std::free(name);
  return out;
}

std::string_view ConfidenceWord(classify::Confidence c) {
  if (c < classify::kVeryUnlikely || c > classify::kVeryLikely) return "unknown";
  return classify::ConfidenceString(c);
}

}  // namespace

void SetClassifyLossHookForTest(void (*hook)(std::string_view)) { g_loss_hook.store(hook); }

const std::vector<ContentLabel>& HookContentLabels() {
  static const std::vector<ContentLabel> labels = {
      {"declared_command", 2048, true}, {"hook_block_reason", 0, true}, {"canonical_paths", 0, false},
      {"cwd", 0, false},                {"project_dir", 0, false},      {"repo", 0, false},
  };
  return labels;
}

std::string TruncateForLabel(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  if (n <= 3) return std::string(kLabelCutMark);
  std::string out(text.substr(0, textutil::CutIndex(text, static_cast<std::int64_t>(n - 3))));
  out.append(kLabelCutMark);
  return out;
}

std::string TruncateJSON(std::string_view json_text, std::int64_t limit) {
  if (json_text.empty()) return {};
  std::string_view cut = json_text.substr(0, textutil::CutIndex(json_text, limit));
  if (!cut.empty() && json::Valid(cut)) return std::string(cut);
  std::string out;
  json::AppendString(&out, cut, /*escape_html=*/false);
  return out;
}

std::string AsJSONValue(std::string_view text) {
  if (text.empty()) return {};
  if (json::Valid(text)) return std::string(text);
  std::string out;
  json::AppendString(&out, text, /*escape_html=*/false);
  return out;
}

std::vector<std::string> ClassifyAndMaskWith(const classify::Engine* engine, bool mask, LabelMap* labels,
                                             const std::vector<std::string>& texts) {
  if (engine == nullptr || labels == nullptr) return texts;
  std::vector<std::string> out;
  out.reserve(texts.size());
  std::vector<classify::Finding> findings;
  int masked = 0, failed_closed = 0;
  std::size_t truncated = 0;
  for (const std::string& text : texts) {
    if (mask) {
      classify::MaskedScan m = engine->ScanAndMask(text);
      if (m.total > m.findings.size()) truncated += m.total - m.findings.size();
      masked += m.masked;
      if (m.failed_closed) ++failed_closed;
      findings.insert(findings.end(), m.findings.begin(), m.findings.end());
      out.push_back(std::move(m.content));
    } else {
      classify::ScanTotal s = engine->ScanWithTotal(text);
      if (s.total > s.findings.size()) truncated += s.total - s.findings.size();
      for (const auto& f : s.findings) {
        if (f.IsSecret()) {
          (*labels)["classification_masking_disabled"] = "1";
          break;
        }
      }
      findings.insert(findings.end(), s.findings.begin(), s.findings.end());
      out.push_back(text);
    }
  }
  const MainDropReasons& r = Reasons();
  if (masked > 0) (*labels)["classification_masked"] = std::to_string(masked);
  if (failed_closed > 0) {
    (*labels)["classification_mask_failed_closed"] = std::to_string(failed_closed);
    RecordLoss(r.classify.mask_fail_closed, "mask_fail_closed");
  }
  RecordGrowth(g_span_miss_mark, classify::SecretSpanMisses(), r.classify.secret_span_miss, "secret_span_miss");
  RecordGrowth(g_zero_width_mark, classify::MaskZeroWidthCandidates(), r.classify.mask_zero_width_candidate,
               "mask_zero_width_candidate");
  if (findings.empty()) {
    (*labels)["classification_max"] = "none";
    return out;
  }
  std::vector<classify::Finding> merged = classify::MergeFindings(std::move(findings));
  json::Writer w;
  w.BeginArray();
  classify::Confidence best = merged.empty() ? classify::kVeryUnlikely : merged.front().confidence;
  for (const auto& f : merged) {
    classify::WriteFindingJSON(w, f);
    if (f.confidence > best) best = f.confidence;
  }
  w.EndArray();
  auto encoded = w.Finish();
  if (!encoded) {
    log::Error("classify: marshal findings failed: {}", encoded.error().Text());
    return out;
  }
  (*labels)["classification"] = std::move(*encoded);
  (*labels)["classification_max"] = std::string(ConfidenceWord(best));
  if (truncated > 0) {
    (*labels)["classification_truncated"] = std::to_string(truncated);
    RecordLoss(r.classify.findings_truncated, "findings_truncated");
  }
  return out;
}

cloud::TovraEvent BuildMaskedToolCallEvent(const classify::Engine* engine, bool mask, LabelMap* labels,
                                           ToolCallContent in, const ToolCallEventBuilder& build) {
  std::vector<std::string> out = ClassifyAndMaskWith(engine, mask, labels, {in.arguments, in.result});
  if (out.size() != 2) {
    log::Error("classify: masker returned {} results for 2 tool-call inputs", out.size());
    out.assign(2, std::string(classify::kRedactionMarker));
  }
  in.arguments = TruncateJSON(out[0], kToolCallArgumentsLimit);
  in.result = TruncateJSON(out[1], kToolCallResultLimit);
  return build(in);
}

LabelMap FailClosedContentLabels(const LabelMap& labels, const std::vector<ContentLabel>& selected) {
  LabelMap out = labels;
  for (const auto& s : selected) out[s.key] = std::string(classify::kRedactionMarker);
  out["classification_mask_failed_closed"] = std::to_string(selected.size());
  return out;
}

void StampContentWindow(LabelMap& labels, int cut, int blanked) {
  if (cut + blanked == 0) return;
  labels["content_window"] = blanked > 0 ? "blanked" : "cut";
  labels["content_window_cut"] = std::to_string(cut + blanked);
}

namespace {

ContentLabelsResult MaskSelected(const LabelClassifier& classifier, const argvmask::Masker& masker, bool mask,
                                 const LabelMap& labels, const std::vector<ContentLabel>& selected) {
  const bool engine = static_cast<bool>(classifier);
  ContentLabelsResult res;
  res.labels = labels;
  LabelMap& out = res.labels;
  const std::size_t n = selected.size();
  std::vector<std::string> values(n), originals(n);
  std::vector<bool> cut(n, false), masked(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& v = labels.at(selected[i].key);
    originals[i] = v;
    if (v.size() > kContentLabelWindow) {
      values[i] = v.substr(0, textutil::CutIndex(v, kContentLabelWindow));
      cut[i] = true;
    } else {
      values[i] = v;
    }
    if (selected[i].command_line) {
      values[i] = masker.Line(values[i], 1);
      masked[i] = true;
    }
  }
  std::vector<std::string> cut_inputs = values;
  if (engine) {
    std::vector<std::string> results = classifier(&out, values);
    if (results.size() != n) {
      log::Error("classify: masker returned {} results for {} content labels", results.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        values[i] = std::string(classify::kRedactionMarker);
        masked[i] = true;
      }
    } else if (mask) {
      values = std::move(results);
      for (std::size_t i = 0; i < n; ++i) masked[i] = true;
    }
  }
  std::size_t unscanned = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = selected[i].key;
    if (masked[i] && cut[i]) {
      std::string text = values[i];
      const bool marker_end = text.ends_with(classify::kRedactionMarker) &&
                              !cut_inputs[i].ends_with(classify::kRedactionMarker);
      if (!marker_end) {
        const std::int64_t keep = static_cast<std::int64_t>(text.size()) -
                                  static_cast<std::int64_t>(kContentLabelWithheldTail);
        text.resize(keep > 0 ? textutil::CutIndex(text, keep) : 0);
      }
      if (text.empty()) {
        ++res.blanked;
      } else {
        ++res.cut;
      }
      text.append(kLabelCutMark);
      out[key] = std::move(text);
    } else if (masked[i]) {
      out[key] = values[i];
    } else {
      out[key] = originals[i];
      if (cut[i] && engine) unscanned += originals[i].size() - values[i].size();
    }
  }
  if (unscanned > 0) {
    out["classification_masking_disabled"] = "1";
    out["classification_unscanned_bytes"] = std::to_string(unscanned);
  }
  StampContentWindow(out, res.cut, res.blanked);
  for (const auto& s : selected) {
    if (s.max > 0) out[s.key] = TruncateForLabel(out[s.key], s.max);
  }
  return res;
}

}  // namespace

ContentLabelsResult MaskContentLabels(const classify::Engine* engine, const argvmask::Masker& masker, bool mask,
                                      const LabelMap& labels, const std::vector<ContentLabel>& specs) {
  LabelClassifier classifier;
  if (engine != nullptr) {
    classifier = [engine, mask](LabelMap* l, const std::vector<std::string>& texts) {
      return ClassifyAndMaskWith(engine, mask, l, texts);
    };
  }
  return MaskContentLabelsWith(classifier, masker, mask, labels, specs);
}

ContentLabelsResult MaskContentLabelsWith(const LabelClassifier& classifier, const argvmask::Masker& masker,
                                          bool mask, const LabelMap& labels,
                                          const std::vector<ContentLabel>& specs) {
  std::vector<ContentLabel> selected;
  for (const auto& s : specs) {
    if (labels.contains(s.key)) selected.push_back(s);
  }
  if (selected.empty()) return ContentLabelsResult{labels, 0, 0, false};
  try {
    return MaskSelected(classifier, masker, mask, labels, selected);
  } catch (const std::exception& e) {
    log::Error("classify: content-label masking panicked ({}); {} values ship as the fail-closed marker",
               TypeName(typeid(e)), selected.size());
  } catch (...) {
    log::Error("classify: content-label masking panicked (unknown); {} values ship as the fail-closed marker",
               selected.size());
  }
  return ContentLabelsResult{FailClosedContentLabels(labels, selected), 0, 0, true};
}

}  // namespace tovra::daemon
