/*
 * Compares two sets of flags and returns the events between them, in a fixed order; equal sets
 * give none.
 */
#include "platform/window_state.h"

namespace orvy::platform {

std::vector<WindowEvent> WindowStateEvents(WindowFlags before, WindowFlags after) {
  std::vector<WindowEvent> out;
  if (!before.minimised && after.minimised) out.push_back(WindowEvent::minimise);
  if (before.minimised && !after.minimised) out.push_back(WindowEvent::unminimise);
  bool was_special = before.minimised || before.maximised || before.fullscreen;
  bool is_normal = !after.minimised && !after.maximised && !after.fullscreen;
  // Minimised to normal yields unminimise, then restore; minimised to maximised yields unminimise
  // alone.
  if (was_special && is_normal) out.push_back(WindowEvent::restore);
  return out;
}

}  // namespace orvy::platform
