// The session bus's keep-awake services as python3-dbusmock stand-ins on a private bus (each
// case runs under a dbus-run-session of its own that can start no service): which of them
// get the hold, with which arguments, and its release, read back with the mocks' GetCalls.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/awake.h"

namespace orvy::platform {
namespace {

constexpr const char* kReason = "Orvy: you are sharing your screen";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestPath = "/org/freedesktop/portal/desktop/request/1_1/orvy1";
constexpr const char* kGnome = "org.gnome.SessionManager";
constexpr const char* kGnomePath = "/org/gnome/SessionManager";
constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// The connection is GLib's shared session bus with a new reference, which the caller must drop. A
// failed connection marks the test failed and still returns null.
GDBusConnection* Bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(bus, nullptr) << (error ? error->message : "");
  return bus;
}

// Makes one blocking call on the mock's control interface, waiting at most 5000 ms. The caller
// owns the reply and must unref it; null means failure, with the reason copied into failed before
// the GError is freed. The no-auto-start flag keeps the bus from launching a service for the name.
GVariant* CallMock(const char* service, const char* path, const char* method, GVariant* args, std::string* failed) {
  GError* error = nullptr;
  GDBusConnection* bus = Bus();
  GVariant* answer = g_dbus_connection_call_sync(bus, service, path, kMock, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (answer == nullptr) {
    *failed = error->message;
    g_error_free(error);
  }
  return answer;
}

// One python3-dbusmock process owning a service name; gone with the object.
class Mock {
 public:
  Mock(const char* service, const char* path, const char* iface) : service_(service), path_(path) {
    GError* error = nullptr;
    // Debian's interpreter, where the package installs the module.
    proc_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "/usr/bin/python3", "-m", "dbusmock",
                             "--session", service, path, iface, nullptr);
    // proc_ stays null here, which is how the destructor knows there is no process to stop.
    if (proc_ == nullptr) {
      ADD_FAILURE() << "dbusmock: " << error->message;
      g_error_free(error);
      return;
    }
    std::string failed;
    // The process starts asynchronously, so GetCalls is repeated until it answers: by then the
    // name is owned and the object exists. The pauses add up to 300 × 50 ms = 15 s.
    for (int i = 0; i < 300; ++i) {  // bounded: a mock that never comes up fails the case
      if (GVariant* a = CallMock(service_, path_, "GetCalls", nullptr, &failed)) {
        g_variant_unref(a);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << service << " did not come up: " << failed;
  }
  // Waiting after the kill reaps the process, so it has exited before the object is gone.
  ~Mock() {
    if (proc_ == nullptr) return;
    g_subprocess_force_exit(proc_);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }

  // Scripts a method: in and out are D-Bus signatures and code is Python that sets ret or raises.
  // A failed ASSERT returns from this helper only, so the test body carries on.
  void AddMethod(const char* path, const char* iface, const char* name, const char* in, const char* out,
                 const char* code) {
    std::string failed;
    GVariant* a = CallMock(service_, path, "AddMethod", g_variant_new("(sssss)", iface, name, in, out, code), &failed);
    ASSERT_NE(a, nullptr) << failed;
    g_variant_unref(a);
  }
  // Exports a second object from the same process, with one method that takes nothing, returns
  // nothing and runs no code. g_variant_new consumes both builders, so they need no clearing.
  void AddObject(const char* path, const char* iface, const char* method) {
    std::string failed;
    GVariantBuilder props, methods;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
    g_variant_builder_add(&methods, "(ssss)", method, "", "", "");
    GVariant* a =
        CallMock(service_, path_, "AddObject", g_variant_new("(ssa{sv}a(ssss))", path, iface, &props, &methods), &failed);
    ASSERT_NE(a, nullptr) << failed;
    g_variant_unref(a);
  }

  // Each call on the object as "Method [args]", in order.
  std::vector<std::string> Calls(const char* path = nullptr) {
    // Without a path this reads the mock's main object; each object keeps its own log. A failed
    // query marks the test failed and gives an empty list.
    std::string failed;
    GVariant* a = CallMock(service_, path != nullptr ? path : path_, "GetCalls", nullptr, &failed);
    EXPECT_NE(a, nullptr) << failed;
    std::vector<std::string> out;
    if (a == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(a, "(a(tsav))", &iter);
    guint64 at = 0;
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    // The loop frees args on each pass and method only borrows from the message, so both are
    // copied into text at once. Leaving the loop early would leak args.
    while (g_variant_iter_loop(iter, "(t&s@av)", &at, &method, &args)) {
      // Without type annotation an empty list prints as "[]" rather than "@av []". Values boxed in
      // variants keep their type, hence "<uint32 8>" in the expected texts.
      gchar* text = g_variant_print(args, FALSE);
      out.push_back(std::string(method) + " " + text);
      g_free(text);
    }
    g_variant_iter_free(iter);
    g_variant_unref(a);
    return out;
  }

 private:
  // Only the pointers are kept, so service and path must outlive the mock; the constants passed
  // here do.
  const char* service_;
  const char* path_;
  GSubprocess* proc_ = nullptr;
};

std::unique_ptr<Mock> Portal(bool answers) {
  auto m = std::make_unique<Mock>(kPortal, kPortalPath, "org.freedesktop.portal.Inhibit");
  if (!answers) {
    // A portal without an Inhibit back-end answers with an error.
    m->AddMethod(kPortalPath, "org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}", "o",
                 "raise dbus.exceptions.DBusException('no inhibit back-end', "
                 "name='org.freedesktop.portal.Error.Failed')");
    return m;
  }
  // The temporary string lives until the whole call ends, by which time AddMethod has sent its
  // text.
  m->AddMethod(kPortalPath, "org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}", "o",
               (std::string("ret = dbus.ObjectPath('") + kRequestPath + "')").c_str());
  // The object sits at the very path Inhibit returns, so a release through that handle is logged
  // there and not on the portal's main object.
  m->AddObject(kRequestPath, "org.freedesktop.portal.Request", "Close");
  return m;
}

// The fixed cookie 41 must come back in Uninhibit, which shows that the release uses the service's
// own answer.
std::unique_ptr<Mock> Gnome() {
  auto m = std::make_unique<Mock>(kGnome, kGnomePath, kGnome);
  m->AddMethod(kGnomePath, kGnome, "Inhibit", "susu", "u", "ret = dbus.UInt32(41)");
  m->AddMethod(kGnomePath, kGnome, "Uninhibit", "u", "", "");
  return m;
}

// The release method here is spelled UnInhibit, with a capital I, unlike the session manager's.
// Its cookie is 7, so the two services can't be confused.
std::unique_ptr<Mock> Saver() {
  auto m = std::make_unique<Mock>(kSaver, kSaverPath, kSaver);
  m->AddMethod(kSaverPath, kSaver, "Inhibit", "ss", "u", "ret = dbus.UInt32(7)");
  m->AddMethod(kSaverPath, kSaver, "UnInhibit", "u", "", "");
  return m;
}

const std::vector<std::string> kNone;
const std::string kPortalAsk = "Inhibit [<''>, <uint32 8>, <{'reason': <'Orvy: you are sharing your screen'>}>]";
const std::string kGnomeAsk =
    "Inhibit [<'se.quillmoor.orvy'>, <uint32 0>, <'Orvy: you are sharing your screen'>, <uint32 8>]";
const std::string kSaverAsk = "Inhibit [<'Orvy'>, <'Orvy: you are sharing your screen'>]";

// Cases are filled by position, so a new field must go into each of them in the same place.
struct Case {
  const char* name;
  bool portal, portal_answers, gnome, saver;
  // What each mock saw after the hold and its release.
  std::vector<std::string> portal_calls, request_calls, gnome_calls, saver_calls;
};

class AwakeDesktop : public ::testing::TestWithParam<Case> {};

TEST_P(AwakeDesktop, TheFirstServiceThatAnswersHoldsAndReleases) {
  const Case& c = GetParam();
  // The mocks must be up before Hold looks for a service. A null pointer leaves that name without
  // an owner on the bus.
  std::unique_ptr<Mock> portal = c.portal ? Portal(c.portal_answers) : nullptr;
  std::unique_ptr<Mock> gnome = c.gnome ? Gnome() : nullptr;
  std::unique_ptr<Mock> saver = c.saver ? Saver() : nullptr;

  std::unique_ptr<AwakeInhibitor> awake = NewSessionInhibitor();
  Result<uint32_t> id = awake->Hold(kReason);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_NE(*id, 0u);
  // The full call logs are compared below, so a second release or an unknown id that reached a
  // service would show up as an extra entry.
  awake->Release(*id);
  awake->Release(*id);  // once only
  awake->Release(*id + 1000);

  if (portal) {
    EXPECT_EQ(portal->Calls(), c.portal_calls);
    // The request object exists only when the portal answers; asking for its log otherwise would
    // itself fail the test.
    if (c.portal_answers) {
      EXPECT_EQ(portal->Calls(kRequestPath), c.request_calls);
    }
  }
  if (gnome) {
    EXPECT_EQ(gnome->Calls(), c.gnome_calls);
  }
  if (saver) {
    EXPECT_EQ(saver->Calls(), c.saver_calls);
  }
}

// With all three present only the portal is called. In "portal_refuses" the failed Inhibit is
// still in the portal's log, and the hold then goes to the screen saver, which gets its cookie 7
// back.
INSTANTIATE_TEST_SUITE_P(
    Services, AwakeDesktop,
    ::testing::Values(
        Case{"all", true, true, true, true, {kPortalAsk}, {"Close []"}, kNone, kNone},
        Case{"gnome_and_saver", false, false, true, true, {}, {}, {kGnomeAsk, "Uninhibit [<uint32 41>]"}, kNone},
        Case{"saver", false, false, false, true, {}, {}, {}, {kSaverAsk, "UnInhibit [<uint32 7>]"}},
        Case{"portal_refuses", true, false, false, true, {kPortalAsk}, {}, {}, {kSaverAsk, "UnInhibit [<uint32 7>]"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// No mock is started, so each of the three names fails. The texts searched for fix the portal as
// the first cause and require the other two to be listed as well.
TEST(AwakeDesktopNone, NoServiceRefusesWithEachCause) {
  std::unique_ptr<AwakeInhibitor> awake = NewSessionInhibitor();
  Result<uint32_t> id = awake->Hold(kReason);
  ASSERT_FALSE(id.ok());
  const std::string& text = id.error().text();
  EXPECT_EQ(text.rfind("no service answered: org.freedesktop.portal.Desktop: ", 0), 0u) << text;
  EXPECT_NE(text.find("; org.gnome.SessionManager: "), std::string::npos) << text;
  EXPECT_NE(text.find("; org.freedesktop.ScreenSaver: "), std::string::npos) << text;
  awake->Release(1);  // nothing held: nothing happens
}

}  // namespace
}  // namespace orvy::platform
