// The global keys of a Wayland session: the bindings go to the portal stand-in's
// GlobalShortcuts on a private bus, and its Activated and Deactivated work the push-to-talk
// gate and the mute key as the keys of X11 do.
#include <gtest/gtest.h>

#include "key_rig.h"
#include "platform/capture/capture_choice.h"
#include "platform/capture/portal_screencast.h"
#include "platform/portal/portal_rig.h"
#include "platform/portal_shortcuts.h"

namespace orvy::media {
namespace {

using orvy::testing::PortalRig;
using testing::Entry;
using testing::KeyRig;

using Bound = std::vector<std::pair<std::string, std::string>>;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PortalKeys, TheDesktopsShortcutsWorkThePushToTalkGateAndTheMuteKey) {
  PortalRig::Options o;
  o.pipewire = false;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  ASSERT_GT(platform::ThisSession(platform::kShortcutsPortal).portal, 0u);
  auto binder = platform::PortalShortcuts::Make();
  KeyRig k(nullptr, binder);
  k.Settings([](VoiceSettings& s) {
    s.mode = "ptt";
    s.ptt_key = "Left Control + Space";
    s.mute_key = "F9";
  });
  k.Call();
  k.audio->updatePTT();
  EXPECT_EQ(binder->Settle(), (Bound{{"mute", "F9"}, {"push-to-talk", "CTRL+space"}}));
  // The desktop was offered the chords as the preferred triggers.
  const std::string offered = rig.Control("Bound");
  EXPECT_NE(offered.find("('push-to-talk', 'CTRL+space')"), std::string::npos) << offered;
  // X11's listener is not asked: it hears nothing in a Wayland session.
  EXPECT_FALSE(k.hub->running());

  EXPECT_FALSE(k.GateOpen());
  rig.Control("Press", "('push-to-talk', true)");
  ASSERT_TRUE(k.journal.AwaitCount("emit voice:ptt", 1));
  EXPECT_TRUE(k.GateOpen());
  rig.Control("Press", "('push-to-talk', false)");
  ASSERT_TRUE(k.journal.AwaitCount("emit voice:ptt", 2));
  EXPECT_FALSE(k.GateOpen());

  // Push-to-talk is bound anew on every update: the same chord costs the desktop nothing.
  k.audio->updatePTT();
  EXPECT_EQ(binder->Settle(), (Bound{{"mute", "F9"}, {"push-to-talk", "CTRL+space"}}));
  EXPECT_EQ(Occurrences(rig.Control("Bound"), "'push-to-talk'"), Occurrences(offered, "'push-to-talk'"));

  // The desktop's events come in order: a push-to-talk press after the mute key's shows
  // that the mute key's task has started.
  rig.Control("Press", "('mute', true)");
  rig.Control("Press", "('push-to-talk', true)");
  ASSERT_TRUE(k.journal.AwaitCount("emit voice:ptt", 3));
  k.services.JoinTasks();
  EXPECT_TRUE(k.State().self_mute);

  // A binding that stopped is not heard any more.
  k.Settings([](VoiceSettings& s) { s.mute_key = ""; });
  binder->Settle();
  rig.Control("Press", "('mute', true)");
  rig.Control("Press", "('push-to-talk', false)");
  ASSERT_TRUE(k.journal.AwaitCount("emit voice:ptt", 4));
  k.services.JoinTasks();
  EXPECT_TRUE(k.State().self_mute);
  EXPECT_FALSE(k.GateOpen());
}

TEST(PortalKeys, WithoutGlobalShortcutsTheSessionKeepsItsListener) {
  PortalRig::Options o;
  o.pipewire = false;
  o.shortcuts = false;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  platform::SessionFacts facts = platform::ThisSession(platform::kShortcutsPortal);
  EXPECT_TRUE(facts.wayland);
  EXPECT_EQ(facts.portal, 0u);
  EXPECT_FALSE(platform::UsePortal(facts));
  // The ScreenCast portal is there all the same: the share goes through it.
  EXPECT_TRUE(platform::UsePortal(platform::ThisSession(platform::kScreenCastPortal)));
}

TEST(PortalKeys, ChordsBecomeTheShortcutsPreferredTriggers) {
  struct Case {
    std::vector<std::string> names;
    std::string trigger;
  };
  const Case cases[] = {
      {{"Left Control", "Space"}, "CTRL+space"},
      {{"Left Shift", "Right Option", "M"}, "SHIFT+ALT+m"},
      {{"Right Command", "F12"}, "LOGO+F12"},
      {{"7"}, "7"},
      {{"Num 7"}, "KP_7"},
      {{"Page Down"}, "Page_Down"},
      // Modifiers alone: the last pressed is the key.
      {{"Left Control"}, "Control_L"},
      {{"Left Control", "Left Shift"}, "CTRL+Shift_L"},
      // No such trigger: the user picks one in the desktop's dialog.
      {{"A", "B"}, ""},
      {{"Mouse 4"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::PreferredTrigger(c.names), c.trigger) << c.trigger;
}

}  // namespace
}  // namespace orvy::media
