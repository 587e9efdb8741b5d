/*
 * Feeds the engine from one delivery thread and reacts to its signalling on whichever thread calls
 * OnSend. Frame counts a value and queues it, Run pops it and passes it to the callback, and Drain
 * waits until the two counts meet. OnSend puts a fresh FakeServer in place on a rejoin and routes
 * the first answer and the candidates to the current one. The session, counts and offers are
 * shared under mu_, which is not held while the callback runs, so the callback may come back in
 * through OnSend or Frame.
 */
#include "media_server.h"

#include <sstream>
#include <utility>

namespace orvy::media::testing {

// dead_ is built by its initialiser in the class and declared before server_, so it exists when
// the first session takes it. The thread starts in the body, once the queue and counters it uses
// are built.
MediaServer::MediaServer(std::shared_ptr<rtc::GlibLoop> loop, std::vector<rtc::test::OfferSection> sections,
                         Deliver deliver)
    : deliver_(std::move(deliver)),
      loop_(std::move(loop)),
      server_(std::make_shared<rtc::test::FakeServer>(loop_, dead_)),
      sections_(std::move(sections)) {
  thread_ = std::thread([this] { Run(); });
}

MediaServer::~MediaServer() { Stop(); }

// Closing the queue ends Run's loop, as Pop then gives something other than an item. It must not
// be called from the callback, which would have the thread join itself.
void MediaServer::Stop() {
  frames_.Close();
  if (thread_.joinable()) thread_.join();
}

void MediaServer::Run() {
  std::pair<std::string, Json> f;
  while (frames_.Pop(f) == rtc::BlockingQueue<std::pair<std::string, Json>>::Outcome::item) {
    deliver_(f.first, f.second);
    {
      // Counted after the callback returns, so frames queued from inside it are already in queued_
      // and Drain waits for them too.
      std::lock_guard lock(mu_);
      ++handled_;
    }
    handled_cv_.notify_all();
  }
}

void MediaServer::Frame(const std::string& op, Json value) {
  {
    // Counted before the push: Run could otherwise finish the frame first and put handled_ ahead
    // of queued_.
    std::lock_guard lock(mu_);
    ++queued_;
  }
  frames_.Push({op, std::move(value)});
}

// False when the counts still differ after 10 seconds.
bool MediaServer::Drain() {
  std::unique_lock lock(mu_);
  return handled_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return handled_ == queued_; });
}

void MediaServer::SetSections(std::vector<rtc::test::OfferSection> sections) {
  std::lock_guard lock(mu_);
  sections_ = std::move(sections);
}

std::shared_ptr<rtc::test::FakeServer> MediaServer::rtc() const {
  std::lock_guard lock(mu_);
  return server_;
}

std::vector<Json> MediaServer::Offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}

int MediaServer::Joins() const {
  std::lock_guard lock(mu_);
  return joins_;
}

std::pair<std::string, std::vector<Json>> MediaServer::SplitOffer(int version) const {
  std::vector<rtc::test::OfferSection> sections;
  std::shared_ptr<rtc::test::FakeServer> server;
  {
    std::lock_guard lock(mu_);
    sections = sections_;
    server = server_;
  }
  std::istringstream in(server->Offer(sections, version));
  std::string sdp, line;
  std::vector<Json> candidates;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=candidate:")) {
      // "a=candidate:1 ..." goes out as "candidate:1 ...", without the SDP line's "a=".
      candidates.push_back(Json{{"candidate", {{"candidate", line.substr(2)}, {"sdpMid", "0"}, {"sdpMLineIndex", 0},
                                               {"usernameFragment", nullptr}}}});
    } else {
      sdp += line + "\r\n";
    }
  }
  return {sdp, candidates};
}

void MediaServer::Offer(int version) {
  auto [sdp, candidates] = SplitOffer(version);
  for (Json& c : candidates) Frame("VOICE_ICE", std::move(c));
  Json offer = {{"sdp", sdp}, {"share_layers", 3}, {"sound", {{"voice_kbps", 64}}}};
  {
    // Recorded before it is queued, so a callback that receives the offer already finds it in
    // Offers().
    std::lock_guard lock(mu_);
    offers_.push_back(offer);
  }
  Frame("VOICE_OFFER", std::move(offer));
}

void MediaServer::OnSend(const std::string& op, const Json& value) {
  if (op == "VOICE_JOIN") {
    int joins = 0;
    std::shared_ptr<rtc::test::FakeServer> old;
    {
      std::lock_guard lock(mu_);
      joins = ++joins_;
      // The first join uses the session the constructor made. A later one replaces it and clears
      // answered_, so that the new session takes an answer of its own.
      if (joins > 1) {
        old = std::exchange(server_, std::make_shared<rtc::test::FakeServer>(loop_, dead_));
        answered_ = false;
      }
    }
    old.reset();
    // Offer locks mu_ itself, so it must run outside the block above. With offer_on_join at 2,
    // join 1 gets no offer and join 2 does.
    const int only = offer_on_join;
    if (auto_offer && (only == 0 || only == joins)) Offer();
    return;
  }
  std::shared_ptr<rtc::test::FakeServer> server;
  bool first_answer = false;
  {
    std::lock_guard lock(mu_);
    server = server_;
    // The transport starts once; later answers only confirm the re-offers.
    if (op == "VOICE_ANSWER") first_answer = !std::exchange(answered_, true);
  }
  if (first_answer) {
    server->Answer(value.at("sdp").get<std::string>());
  } else if (op == "VOICE_ICE") {
    server->AddCandidate(value.at("candidate").at("candidate").get<std::string>());
  }
}

}  // namespace orvy::media::testing
