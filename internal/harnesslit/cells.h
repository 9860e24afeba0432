// Where the hooks of the ship-path agents (those whose hook settings this
// system writes without a native hook writer) are known to work: on which
// operating systems the hook passed the live block probe, and where the agent
// shows the hook's block reason to the developer. Operating-system words are
// "darwin", "linux" and "windows". The tables are constant.
#pragma once

#include <map>
#include <string_view>
#include <vector>

namespace tovra::harnesslit {

// Platform word → operating systems on which the hook passed the block probe.
const std::map<std::string_view, std::vector<std::string_view>>& Cells();
// Platform word → operating system → whether the block reason is shown.
const std::map<std::string_view, std::map<std::string_view, bool>>& ReasonShownCells();

// True when the operating system is listed for the platform; false for a
// platform without an entry. Both words compare exactly.
bool On(std::string_view platform, std::string_view os);
// The reason-shown flag of that platform and system; false for a platform or
// system without an entry.
bool ReasonShown(std::string_view platform, std::string_view os);

}  // namespace tovra::harnesslit
