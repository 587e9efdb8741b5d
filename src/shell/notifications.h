// The system's notifications as the shell uses them: the page's Notify, the updater's
// notice, and a click that brings the window forward and opens the channel.
#pragma once

#include <string>
#include <utility>

namespace orvy::shell {

inline constexpr const char* kNoNotifications = "there is no desktop session bus for Orvy's notifications";

// The channel and thread a notification may open: a channel that is not all digits opens
// nothing, and a thread that is not all digits leaves only the channel.
std::pair<std::string, std::string> ToldOf(const std::string& channel, const std::string& thread);

}  // namespace orvy::shell
