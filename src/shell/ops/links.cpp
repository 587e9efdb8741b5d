#include "shell/ops/links.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace orvy::shell::ops {

bool WebLink(std::string_view link) {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  // The scheme id is matched without regard to case.
  bool web = u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::https;
  return web && u.has_authority() && !u.encoded_host().empty();
}

}  // namespace orvy::shell::ops
