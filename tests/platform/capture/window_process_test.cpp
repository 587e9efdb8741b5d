/*
 * Checks on a private Xvfb server that a window's process id and existence are looked up correctly
 * over an xcb connection. The first test starts an xterm, finds its window by title and compares
 * the answers with the pid it was started under, then asks about an id that names no window. The
 * second stops the server under an open connection, where the answer must be a failure and not "no
 * such window".
 */
#include "platform/capture/window_process.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/capture/xvfb.h"

namespace orvy::platform {
namespace {

using namespace std::chrono_literals;
using Conn = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// The first top-level window whose WM_NAME is `name`, waiting up to 20 s for it to appear.
xcb_window_t FindWindow(xcb_connection_t* c, const std::string& name) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
      xcb_window_t* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        // The reply is null if the window vanished after the tree was read, which counts as no
        // match. The limit of 256 is in four-byte units, so up to 1024 bytes of title are
        // compared.
        auto* p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr);
        bool match = p && std::string(static_cast<char*>(xcb_get_property_value(p)),
                                      xcb_get_property_value_length(p)) == name;
        free(p);
        if (match) {
          xcb_window_t w = kids[i];
          free(tree);
          return w;
        }
      }
      free(tree);
    }
    // A new tree is asked for each round, as the client may map its window at any time.
    std::this_thread::sleep_for(50ms);
  }
  return XCB_NONE;
}

TEST(WindowProcess, OwnerFromTheServerNotFromTheWindow) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  pid_t xterm = x.Run({"xterm", "-T", "probe-me", "-geometry", "40x10"});
  Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  xcb_window_t w = FindWindow(c.get(), "probe-me");
  ASSERT_NE(w, XCB_NONE);

  Result<int32_t> pid = WindowProcess(c.get(), w);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(*pid, xterm);
  EXPECT_NE(ProcessPath(*pid).find("xterm"), std::string::npos) << ProcessPath(*pid);

  // An id no client holds a window under.
  Result<int32_t> none = WindowProcess(c.get(), w + 0x1000);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "BadWindow");

  // A value no process has, so the checks below can tell an owner written from one left untouched.
  int32_t owner = -7;
  EXPECT_EQ(WindowExists(c.get(), w, &owner), 1);
  EXPECT_EQ(owner, xterm);
  EXPECT_EQ(WindowExists(c.get(), w, nullptr), 1);
  owner = -7;
  EXPECT_EQ(WindowExists(c.get(), w + 0x1000, &owner), 0);
  EXPECT_EQ(owner, -7);  // left alone

  EXPECT_EQ(ProcessPath(0), "");
  EXPECT_EQ(ProcessPath(999999999), "");
}

TEST(WindowProcess, DeadConnectionIsAFailedQuery) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  Conn c(xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  // Read from the setup data that the connection keeps in memory. The root exists as long as the
  // server does, so the first answer must be 1 and only the lost connection can change it to -1.
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  EXPECT_EQ(WindowExists(c.get(), root, nullptr), 1);
  x.Stop();
  EXPECT_EQ(WindowExists(c.get(), root, nullptr), -1);
}

}  // namespace
}  // namespace orvy::platform
