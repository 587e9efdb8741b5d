#include "platform/navigation.h"

#include "platform/origin.h"

namespace orvy::platform {

namespace {

bool IsWebLink(std::string_view url) {
  UrlOrigin o = OriginOf(url);
  return (o.scheme == "http" || o.scheme == "https") && !o.host.empty();
}

}  // namespace

NavigationVerdict DecideNavigation(const NavigationAsk& ask) {
  if (ask.new_window) return IsWebLink(ask.url) ? NavigationVerdict::open_outside : NavigationVerdict::ignore;
  if (IsAppUrl(ask.url)) return NavigationVerdict::allow;
  // Frames the page makes itself: empty ones and blobs of its own.
  if (ask.url == "about:blank" || ask.url == "about:srcdoc") return NavigationVerdict::allow;
  if (ask.url.substr(0, 5) == "blob:" && IsAppUrl(ask.url.substr(5))) return NavigationVerdict::allow;
  // A click on a web link goes to the browser; a script or a frame that loads one on its
  // own, or a redirect, never opens anything.
  if (IsWebLink(ask.url) && ask.user_gesture && !ask.redirect) return NavigationVerdict::open_outside;
  return NavigationVerdict::ignore;
}

void SplitRequestUrl(std::string_view url, HttpRequest& request) {
  request.url = std::string(url);
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string_view path = rest, query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  request.raw_path = path.empty() ? "/" : std::string(path);
  request.path = PercentDecode(request.raw_path);
  request.raw_query = std::string(query);
}

}  // namespace orvy::platform
