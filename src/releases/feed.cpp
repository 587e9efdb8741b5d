#include "releases/feed.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace orvy::releases {

std::string FeedURL() { return std::string(ORVY_RELEASE_HOST) + "/orvy-releases/releases/releases.json"; }

Result<PublicKey> BuiltInFeedKey() { return ParsePublicKey(ORVY_RELEASE_KEY); }

const PublicKey& FeedKey() {
  static const PublicKey key = [] {
    auto k = BuiltInFeedKey();
    if (!k) {
      std::fprintf(stderr, "%s\n", k.error().text().c_str());
      std::exit(1);
    }
    return std::move(*k);
  }();
  return key;
}

Result<std::optional<Release>> Latest(http::Client& client, const std::string& url) {
  http::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.max_answer = kMaxFeedBytes;
  auto resp = client.Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(Sprintf("release feed: HTTP %d", resp->status));
  if (resp->read_error) return *resp->read_error;
  if (resp->cut) return Error(Sprintf("release feed: the feed is larger than %zu bytes", kMaxFeedBytes));
  auto feed = ParseFeed(resp->body);
  if (!feed) return feed.error();
  if (feed->empty()) return std::optional<Release>();
  return std::optional<Release>(std::move(feed->front()));
}

}  // namespace orvy::releases
