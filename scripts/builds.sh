# The build trees and how their tests run, shared by scripts/test and scripts/stress.
# Sourced from the top of the tree.

root=$(pwd)
jobs=$(nproc)
# The folders whose threads the thread sanitiser watches.
tsan_dirs="common;core;rtc;internal/fec;internal/bwe;internal/h264;internal/webm;internal/qeltanalytics;media"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan-glib.supp}"

configure() {  # <dir> [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

configure_tsan() {
  CC=clang-14 CXX=clang++-14 configure build-tsan -DORVY_SANITIZE=thread -DORVY_ONLY_DIRS="$tsan_dirs" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

# The tests of the thread-sanitised build (the interop peers run outside it; the WebM
# writer is there only because the audio side links it, and has no threads).
ctest_tsan() {  # [ctest args...]
  ctest --test-dir build-tsan --output-on-failure -LE "interop|^webm$" --no-tests=ignore "$@"
}

in_session() {
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$@"
  else
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
  fi
}
