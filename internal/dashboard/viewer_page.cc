#include "internal/dashboard/viewer_page.h"

#include <mutex>

#include "internal/dashboard/hidden_ranges.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"

namespace tovra::dashboard {
namespace {

std::string ReplaceFirst(std::string text, std::string_view what, std::string_view with) {
  if (const std::size_t at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

const std::string& BuiltViewerPage() {
  static std::once_flag once;
  static std::string page;
  std::call_once(once, [] {
    page = ReplaceFirst(std::string(kViewerTemplate), kHiddenRangesPlaceholder, ViewerHiddenRanges());
  });
  return page;
}

std::string RenderViewerHTML(std::string_view data_dir) {
  json::Writer w;
  w.String(paths::Join({data_dir, "dashboard-token"}));
  auto path = w.Finish();
  return ReplaceFirst(BuiltViewerPage(), kTokenPathPlaceholder, path ? *path : std::string("\"dashboard-token\""));
}

void Server::HandleViewer(Request&, ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(RenderViewerHTML(opts_.data_dir));
}

}  // namespace tovra::dashboard
