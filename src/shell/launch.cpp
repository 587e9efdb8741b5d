/*
 * These functions pick the start mode and the scheme links out of a launch's arguments and turn a
 * link into a DeepLink. They keep no state. SchemeLinks only checks the prefix, so its results
 * still have to go through ParseDeepLink, which answers with the default, ignored link for
 * whatever fails its checks.
 */
#include "shell/launch.h"

#include <algorithm>

namespace orvy::shell {

std::string StartState(const std::vector<std::string>& args) {
  static constexpr std::string_view kFlag = "--start=";
  for (const auto& a : args) {
    if (!a.starts_with(kFlag)) continue;
    std::string_view value = std::string_view(a).substr(kFlag.size());
    if (value == "hidden" || value == "minimised" || value == "background") return std::string(value);
  }
  return {};
}

std::vector<std::string> SchemeLinks(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (a.starts_with(kLinkPrefix)) links.push_back(a);
  }
  return links;
}

namespace {

// The result is a view into the caller's text. "//42/" becomes "42", and a text of slashes alone
// becomes empty, which both checks below refuse.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool CodeChar(char c) {
  return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool UsableId(std::string_view id) {
  // The test for empty is needed because all_of is true for an empty range.
  return !id.empty() && id.size() <= kLinkValueLimit && std::all_of(id.begin(), id.end(), Digit);
}

// The code reaches the page and a path segment: only the service's alphabet, in parts.
bool UsableCode(std::string_view code) {
  if (code.empty() || code.size() > kLinkValueLimit || code.find("//") != std::string_view::npos) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c == '/' || CodeChar(c); });
}

}  // namespace

DeepLink ParseDeepLink(std::string_view link) {
  static constexpr std::string_view kApp = "orvy://app/";
  static constexpr std::string_view kInvite = "orvy://invite/";
  std::string_view cut = link;
  if (cut.ends_with('/')) cut.remove_suffix(1);
  if (cut == "orvy://update") return {DeepLink::Kind::update, {}};
  if (link.starts_with(kApp)) {
    std::string_view id = TrimSlashes(link.substr(kApp.size()));
    if (!UsableId(id)) return {};
    return {DeepLink::Kind::app, std::string(id)};
  }
  if (link.starts_with(kInvite)) {
    std::string_view code = TrimSlashes(link.substr(kInvite.size()));
    if (!UsableCode(code)) return {};
    return {DeepLink::Kind::invite, std::string(code)};
  }
  return {};
}

}  // namespace orvy::shell
