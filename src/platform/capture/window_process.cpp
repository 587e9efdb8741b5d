/*
 * Asks the X server which process is behind a client, and /proc which program a process runs.
 * WindowProcess and OwnProcess each send one X-Resource query and take the first process id in the
 * reply, or 0 if it holds none. WindowExists reduces WindowProcess's result to a three-way answer,
 * while ProcessPath needs only a process id and no X connection.
 */
#include "platform/capture/window_process.h"

#include <unistd.h>
#include <xcb/res.h>

#include "platform/capture/x_reply.h"

namespace orvy::platform {

Result<int32_t> WindowProcess(xcb_connection_t* conn, xcb_window_t window) {
  // X-Resource answers for the client behind any id, even one of its windows that is gone.
  auto attrs = Await<xcb_get_window_attributes_reply_t>(conn, xcb_get_window_attributes(conn, window));
  // Passed on unchanged, because WindowExists tells a missing window from a failed query by this
  // error's text.
  if (!attrs) return attrs.error();
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(conn, 1, &spec);
  auto reply = Await<xcb_res_query_client_ids_reply_t>(conn, cookie);
  if (!reply) return reply.error();
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply->get()); it.rem; xcb_res_client_id_value_next(&it)) {
    // length counts bytes, and the id is one 32-bit value, so a shorter entry must not be read.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
      return static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
    }
  }
  return 0;
}

Result<int32_t> OwnProcess(xcb_connection_t* conn) {
  // Any id of our own client's range names it; the base itself is never a resource.
  xcb_res_client_id_spec_t spec{xcb_get_setup(conn)->resource_id_base, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = Await<xcb_res_query_client_ids_reply_t>(conn, xcb_res_query_client_ids(conn, 1, &spec));
  if (!reply) return reply.error();
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply->get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
      return static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
    }
  }
  return 0;
}

int WindowExists(xcb_connection_t* conn, xcb_window_t window, int32_t* owner_pid) {
  Result<int32_t> pid = WindowProcess(conn, window);
  // *owner_pid is left untouched on both failures.
  if (!pid) return pid.error().text() == kBadWindow ? 0 : -1;
  if (owner_pid) *owner_pid = *pid;
  return 1;
}

std::string ProcessPath(int32_t pid) {
  // 0 is what the lookups above give for an unknown owner, so it yields an empty path.
  if (pid <= 0) return "";
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminating zero and cuts a long path without saying so. A full buffer may
  // hold a cut path and is refused, which leaves 4095 bytes as the longest accepted.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace orvy::platform
