#include <filesystem>

#include <fmt/format.h>

#include "internal/approval/store.h"
#include "internal/audit/db.h"
#include "internal/audit/stats.h"
#include "internal/auth/db.h"
#include "internal/statusreport/report.h"

namespace tovra::statusreport {
namespace {
std::int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}
}  // namespace

void PrintApprovalCounts(std::ostream& out, approval::DB& db) {
  out << "\n  Approvals\n";
  auto c = db.StatusCounts();
  if (!c) {
    out << fmt::format("    Pending: unknown ({})\n", c.error().Text());
    return;
  }
  out << fmt::format("    Pending: {}\n", c->Pending) << fmt::format("    Expired undecided: {}\n", c->Expired);
  if (c->Expired > 0) {
    out << "      ^ nobody answered these. This lane does not block \u2014 the action may already have run.\n";
  }
  if (c->Unknown > 0) {
    out << fmt::format("    Unrecognised status: {} ([{}]) \u2014 schema drift or a downgraded binary\n", c->Unknown,
                       fmt::join(c->UnknownStatuses, " "));
  }
}

void PrintLocalReport(std::ostream& out, const OfflineInputs& in) {
  out << "Tovra Status\n"
      << "  Data dir: " << in.data_dir << "\n"
      << fmt::format("  Policy:   v{}, {} server(s), fail_mode={}\n", in.policy_version, in.policy_servers,
                     in.fail_mode == "open" ? "open" : "closed");
  if (in.approval_required) {
    out << fmt::format("  Approval: required (timeout={}s)\n",
                       in.approval_timeout_seconds < 1 ? 300 : in.approval_timeout_seconds);
  }
  if (auto db = audit::OpenReadOnly(audit::DBPath(in.data_dir))) {
    auto st = audit::ComputeStats(**db);
    audit::Stats s = st ? *st : audit::Stats{};
    // A read-only handle does not size its file: the file and its
    // write-ahead log are sized here.
    if (s.db_bytes == 0) s.db_bytes = FileBytes(audit::DBPath(in.data_dir)) + FileBytes(audit::DBPath(in.data_dir) + "-wal");
    out << "\n  Audit Log\n"
        << fmt::format("    Total entries: {}\n", s.total_entries) << fmt::format("    Denied:        {}\n", s.denied)
        << fmt::format("    High risk:     {}\n", s.high_risk);
    if (!s.last_entry.empty()) out << "    Last entry:    " << s.last_entry << "\n";
    if (s.db_bytes > 0) out << fmt::format("    DB size:       {:.1f} MB\n", static_cast<double>(s.db_bytes) / 1048576.0);
    (void)(*db)->Close();
  }
  if (auto reg = auth::OpenDBReadOnly(in.data_dir)) {
    out << "\n  Agents\n";
    if (auto n = (*reg)->TotalAndActive()) {
      out << fmt::format("    Total:  {}\n", n->first) << fmt::format("    Active: {}\n", n->second);
    } else {
      out << fmt::format("    Total:  unknown ({})\n", n.error().Text());
    }
    (void)(*reg)->Close();
  }
  if (auto store = approval::DB::OpenReadOnly(in.data_dir)) {
    PrintApprovalCounts(out, **store);
    (void)(*store)->Close();
  } else {
    out << fmt::format("\n  Approvals\n    unavailable ({})\n", store.error().Text());
  }
}

}  // namespace tovra::statusreport
