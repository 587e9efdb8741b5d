// Where the web view may go. The page lives under our origin and stays there: links to
// other web sites open in the system browser, everything else is refused, and no second
// window is ever made.
#pragma once

#include <string_view>

#include "platform/http.h"

namespace orvy::platform {

enum class NavigationVerdict {
  allow,         // load it in the web view
  ignore,        // refuse quietly
  open_outside,  // refuse, and hand the address to the system browser
};

struct NavigationAsk {
  std::string_view url;
  bool new_window = false;    // target=_blank or window.open
  bool user_gesture = false;  // the user clicked (a link, or a button whose script navigates)
  bool redirect = false;      // a server redirect of an earlier navigation
};

NavigationVerdict DecideNavigation(const NavigationAsk& ask);

// Fills path, raw_path and raw_query of a request from its address.
void SplitRequestUrl(std::string_view url, HttpRequest& request);

}  // namespace orvy::platform
