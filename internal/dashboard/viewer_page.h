// The viewer page of /viewer: one self-contained HTML document carried in the
// program, with two places the server fills in: the hidden code-point
// ranges of the page's escaping step (once per process) and the path of the
// bearer token file, as a JSON string. The page never holds the token; it
// reads the JSON routes with the token the user supplies.
#pragma once

#include <string>
#include <string_view>

namespace tovra::dashboard {

// The page template (generated from viewer_template.html at build time).
extern const std::string_view kViewerTemplate;

inline constexpr std::string_view kHiddenRangesPlaceholder = "/*TOVRA_HIDDEN_RANGES*/[]";
inline constexpr std::string_view kTokenPathPlaceholder = "__TOVRA_DASHBOARD_TOKEN_PATH__";

// The template with the hidden ranges in place, built at the first call
// (concurrent first callers wait for it) and kept for the process.
const std::string& BuiltViewerPage();

// The built page with the token file's path (data_dir joined with
// "dashboard-token") in place as a JSON string; "dashboard-token" when the
// path does not encode.
std::string RenderViewerHTML(std::string_view data_dir);

}  // namespace tovra::dashboard
