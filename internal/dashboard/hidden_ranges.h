// The code points that IsHiddenOrControl calls hidden, as the viewer page's
// escaping step reads them: the sorted maximal runs [first,last] over
// U+0000..U+10FFFF, written as a JSON array of two-number arrays without
// spaces ("[[0,31],[127,159],...]").
#pragma once

#include <functional>
#include <string>

namespace tovra::dashboard {

// The runs of the code points hidden(c) is true for, in the form above.
std::string HiddenRangesJSON(const std::function<bool(char32_t)>& hidden);

// HiddenRangesJSON of textutil::IsHiddenOrControl, built at the first call
// (concurrent first callers wait for the one scan) and kept for the process.
const std::string& ViewerHiddenRanges();

}  // namespace tovra::dashboard
