#include "shell/ops/links.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <re2/re2.h>

namespace orvy::shell::ops {

bool WebLink(std::string_view link) {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  // The scheme id is matched without regard to case.
  bool web = u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::https;
  return web && u.has_authority() && !u.encoded_host().empty();
}

bool AppWindowLink(std::string_view link) {
  auto parsed = boost::urls::parse_uri(link);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() &&
         !parsed->encoded_host().empty();
}

bool SteamLink(std::string_view link) {
  // The bound first: the patterns never see a long text.
  if (link.size() > 512) return false;
  static const RE2 run("^(?i:steam)://run/[0-9]{1,10}/?$");
  static const RE2 connect("^(?i:steam)://connect/[A-Za-z0-9.-]{1,253}(:[0-9]{1,5})?(/[A-Za-z0-9_.-]{1,64})?/?$");
  return RE2::PartialMatch(link, run) || RE2::PartialMatch(link, connect);
}

}  // namespace orvy::shell::ops
