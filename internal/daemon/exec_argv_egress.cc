#include "internal/daemon/exec_argv_egress.h"

#include "internal/classify/mask.h"
#include "internal/textutil/cut.h"

namespace tovra::daemon {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += v[i];
  }
  return out;
}

}  // namespace

EgressArgv BuildEgressArgv(const argvmask::Masker& masker, const std::vector<std::string>& argv) {
  // The budget applies before masking: arguments past the crossing one are
  // dropped unmasked; the crossing one is masked whole and cut afterwards.
  std::size_t total = 0, kept = 0;
  bool stopped = false;
  for (const auto& a : argv) {
    if (total + a.size() > kEgressArgvBudget) {
      stopped = true;
      break;
    }
    total += a.size();
    ++kept;
  }
  const std::size_t remaining = kEgressArgvBudget - total;
  const bool partial = stopped && remaining > 0;
  std::vector<std::string> to_mask(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(kept + (partial ? 1 : 0)));

  EgressArgv out;
  argvmask::Result r = masker.Argv(to_mask);
  if (r.failed_closed) {
    out.args = {std::string(classify::kRedactionMarker)};
    out.joined = std::string(classify::kRedactionMarker);
    out.failed_closed = true;
    return out;
  }
  std::vector<std::string> list = std::move(r.args);
  if (partial && list.size() == to_mask.size()) {
    std::string& last = list.back();
    last.resize(textutil::CutIndex(last, static_cast<std::int64_t>(remaining)));
  }
  out.masked = r.Masked();
  out.args = list;
  if (partial && !out.args.empty()) out.args.pop_back();
  out.joined = Join(list);
  if (out.joined.size() > kEgressLineLimit || stopped) {
    out.joined.resize(textutil::CutIndex(out.joined, kEgressLineCut));
    out.joined.append(kTruncationMark);
  }
  return out;
}

void EgressArgv::StampLabels(LabelMap& labels) const {
  if (failed_closed) {
    labels["argv_mask"] = "fail_closed";
  } else if (masked >= 1) {
    labels["argv_mask"] = "masked";
    labels["argv_masked"] = std::to_string(masked);
  }
}

std::string CapArgvLabel(std::string_view text) {
  if (text.size() <= kArgvLabelLimit) return std::string(text);
  std::string out(text.substr(0, textutil::CutIndex(text, kArgvLabelLimit)));
  out.append(kTruncationMark);
  return out;
}

std::string MaskedActualCommand(const argvmask::Masker& masker, std::string_view actual_path,
                                const std::vector<std::string>& actual_argv) {
  if (actual_argv.empty()) return masker.Command(actual_path);
  argvmask::Result r = masker.Argv(actual_argv);
  if (r.failed_closed) return std::string(classify::kRedactionMarker);
  return CapArgvLabel(Join(r.args));
}

}  // namespace tovra::daemon
