/*
 * Plays scripts of probe answers against a SourceWatch and checks at which step it reports an
 * error and how often it asked. Time is handed to check() as milliseconds from a zero start, so
 * nothing sleeps. A gone answer ends the watch as soon as it is seen, while a hidden one has to
 * last for more than two seconds without a break.
 */
#include "media/share/source_watch.h"

#include <gtest/gtest.h>

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

TEST(SourceWatch, Timeline) {
  // Each step: time in ms, what the probe answers, whether the watch ends with which text.
  struct Step {
    int at_ms;
    SourceProbe probe;
    const char* error;  // null: goes on
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int probes;  // how often the probe was asked
  };
  SourceProbe shown, hidden{.hidden = true}, gone{.gone = true};
  SourceProbe hidden_cancelled{.hidden = true, .other_space = true};
  // In the "shown again" case the source is hidden anew at 2000, so 3500 is 1500 ms in and goes
  // on, and 4001 is the first step past two seconds.
  const Case cases[] = {
      {"gone at once", {{0, shown, nullptr}, {500, gone, "the shared window went away"}}, 2},
      {"ticks closer than 500 ms are skipped", {{0, shown, nullptr}, {499, gone, nullptr}, {500, gone, "the shared window went away"}}, 2},
      {"hidden for over 2 s",
       {{0, hidden, nullptr}, {500, hidden, nullptr}, {2000, hidden, nullptr}, {2500, hidden, "the shared window went away (hidden for over 2s)"}}, 4},
      {"hidden exactly 2 s goes on", {{0, hidden, nullptr}, {2000, hidden, nullptr}}, 2},
      {"shown again restarts the count",
       {{0, hidden, nullptr}, {1500, shown, nullptr}, {2000, hidden, nullptr}, {3500, hidden, nullptr}, {4001, hidden, "the shared window went away (hidden for over 2s)"}}, 5},
      {"a cancelling flag restarts the count",
       {{0, hidden, nullptr}, {1500, hidden_cancelled, nullptr}, {2500, hidden, nullptr}, {4000, hidden, nullptr}}, 4},
  };
  for (const Case& c : cases) {
    SourceProbe next;
    int asked = 0;
    // The probe reads next by reference, so each step must set its answer before calling check.
    SourceWatch w([&] {
      ++asked;
      return next;
    });
    TimePoint t0{};
    for (const Step& s : c.steps) {
      next = s.probe;
      std::optional<Error> e = w.check(t0 + std::chrono::milliseconds(s.at_ms));
      if (s.error) {
        ASSERT_TRUE(e) << c.name << " at " << s.at_ms;
        EXPECT_EQ(e->text(), s.error) << c.name;
        EXPECT_TRUE(e->is(ErrorKind::gone)) << c.name;
      } else {
        EXPECT_FALSE(e) << c.name << " at " << s.at_ms;
      }
    }
    EXPECT_EQ(asked, c.probes) << c.name;
  }
  // Without a probe the watch reports nothing.
  EXPECT_FALSE(SourceWatch(nullptr).check(TimePoint{}));
}

}  // namespace
}  // namespace orvy::media
