/*
 * Three independent checks on text from outside: a method and route are matched against a fixed
 * table, a file path is taken apart and rebuilt, and a content type is cut down to its bare media
 * type. The compiled route patterns are the one thing kept between calls; they are built on first
 * use. The first two checks answer with false or an error, while the last falls back to a generic
 * type.
 */
#include "core/server_paths.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <vector>

#include "core/escape.h"

namespace orvy::core {

namespace {

struct RouteRow {
  const char* pattern;  // matched against the whole route
  bool allows_delete;
};

// N: one or more decimal digits; D: a device id.
#define N "[0-9]+"
#define D "[A-Za-z0-9_-]{22}"
// Each row is a regular expression, so a literal "?" is written "\\?". A query has to be complete:
// "/voice/rooms/7/group/commits" and the same route with "?since=3" pass by separate rows, while
// "?since=" without a number matches neither.
const RouteRow kRoutes[] = {
    {"/voice/device", false},
    {"/voice/devices", false},
    {"/voice/rooms/" N "/group", false},
    {"/voice/rooms/" N "/group/commits", false},
    {"/voice/rooms/" N "/group/commits\\?since=" N, false},
    {"/voice/rooms/" N "/group/members", false},
    {"/voice/rooms/" N "/group/key-packages", false},
    {"/voice/rooms/" N "/group/key-package", false},
    {"/voice/rooms/" N "/group/key-package\\?device_id=" D, true},
    {"/voice/rooms/" N "/group/welcome\\?device_id=" D "&since=" N, false},
    {"/voice/" N "/preview/key", false},
    {"/voice/preview/keys", false},
};
#undef N
#undef D

// The patterns are compiled once, inside a static whose initialization is thread-safe. The vector
// is never freed, so no destructor at exit can pull it from under a thread that is still matching.
const std::vector<std::pair<std::unique_ptr<RE2>, bool>>& Routes() {
  static const auto* routes = [] {
    auto* v = new std::vector<std::pair<std::unique_ptr<RE2>, bool>>();
    for (const RouteRow& row : kRoutes) v->emplace_back(std::make_unique<RE2>(row.pattern), row.allows_delete);
    return v;
  }();
  return *routes;
}

Error NotAServerFile() { return Error("not one of the server's files"); }

}  // namespace

bool VoiceKeysRoute(std::string_view method, std::string_view route) {
  if (route.find("..") != std::string_view::npos) return false;
  bool plain = method == "GET" || method == "PUT" || method == "POST";
  if (!plain && method != "DELETE") return false;
  re2::StringPiece whole(route.data(), route.size());
  for (const auto& [re, allows_delete] : Routes()) {
    // The first matching row decides, so two rows that match the same route must agree on
    // allows_delete.
    if (RE2::FullMatch(whole, *re)) return plain || allows_delete;
  }
  return false;
}

Result<std::string> CleanFilePath(std::string_view path) {
  constexpr std::string_view kPrefix = "/files/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return NotAServerFile();
  size_t q = path.find('?');
  // The query is split off before decoding, so an encoded "?" does not start one:
  // "/files/a%3Fb?x=1" gives the path "/files/a%3Fb" and the query "?x=1".
  std::string_view raw = path.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q);

  // A "%" must begin an escape of two hex digits; "+" stays "+" in a path.
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(raw.data(), raw.size()));
  if (!escaped) return NotAServerFile();
  std::string decoded = escaped->decode();

  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // Segments come from the decoded text, so "%2e%2e" climbs just like "..". At the root there is
    // nothing to pop and it is dropped.
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  // The prefix test above saw the path before ".." was resolved: "/files/../api/x" passes it, but
  // leaves "api" and "x" and fails here. "/files/" alone fails too, having one segment.
  if (segments.size() < 2 || segments[0] != "files") return NotAServerFile();

  std::string out;
  for (std::string_view seg : segments) out += "/" + EscapePathSegment(seg);
  out += query;
  return out;
}

std::string DataURIType(std::string_view content_type) {
  auto tchar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto token = [&](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), tchar); };
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  // A second "/" is no token character, so "a/b/c" falls back, while " Text/HTML; charset=utf-8"
  // becomes "text/html".
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || !token(media.substr(0, slash)) || !token(media.substr(slash + 1))) {
    return "application/octet-stream";
  }
  std::string out(media);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace orvy::core
