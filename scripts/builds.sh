# The build trees and how their tests run, shared by scripts/test and scripts/stress.
# Sourced from the top of the tree.

root=$(pwd)
jobs=$(nproc)
# The folders whose threads the thread sanitiser watches.
tsan_dirs="common;core;rtc;internal/fec;internal/bwe;internal/h264;internal/webm;internal/qeltanalytics;media"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan-glib.supp}"

# A tree made here for the first time gets the test command's cheap settings: little or no
# debug information (a failure is read from the test's own output), no benchmarks (no test
# runs them) and unity batches. A tree that exists keeps what its developer chose, so running
# the tests never rebuilds a developer's build from scratch.
new_tree_args() {  # <dir> <debug info>
  if [ ! -f "$1/CMakeCache.txt" ]; then
    echo "-DORVY_DEBUG_INFO=$2 -DORVY_BENCH=OFF -DORVY_UNITY=ON"
  fi
}

configure() {  # <dir> [cmake args...]
  local dir=$1; shift
  local tests_args=""
  # The tests' own code, most of this tree's compile time, shares one precompiled header and
  # is optimised less (the code under test keeps the build type's optimisation).
  [ -f "$dir/CMakeCache.txt" ] || tests_args="-DORVY_PCH=ON -DORVY_TEST_OPTIMIZE=-O1"
  # shellcheck disable=SC2046,SC2086
  cmake -S "$root" -B "$dir" -G Ninja $(new_tree_args "$dir" none) $tests_args "$@" >/dev/null
}

configure_tsan() {
  # Lines only: a race report names file and line of both sides. The tests' own code as in the
  # main tree: one precompiled header, -O1.
  local tests_args=""
  [ -f build-tsan/CMakeCache.txt ] || tests_args="-DORVY_PCH=ON -DORVY_TEST_OPTIMIZE=-O1"
  # shellcheck disable=SC2046,SC2086
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B build-tsan -G Ninja $(new_tree_args build-tsan lines) $tests_args \
    -DORVY_SANITIZE=thread -DORVY_ONLY_DIRS="$tsan_dirs" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
}

configure_fuzz() {
  # Lines only: a crash's stack names file and line.
  # shellcheck disable=SC2046
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B build-fuzz -G Ninja $(new_tree_args build-fuzz lines) \
    -DORVY_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVY_FUZZ_SECONDS="${ORVY_FUZZ_SECONDS:-20}" >/dev/null
}

# Runs a command and says how long it took, so a slow stage shows in every log.
timed() {  # <what> <command...>
  local what=$1 start=$SECONDS status=0; shift
  "$@" || status=$?
  local took=$((SECONDS - start))
  printf -- '-- %s: %d:%02d%s\n' "$what" $((took / 60)) $((took % 60)) "$([ $status = 0 ] || echo " (failed)")"
  return $status
}

# The tests of the thread-sanitised build (the interop peers run outside it; the WebM
# writer is there only because the audio side links it, and has no threads).
ctest_tsan() {  # [ctest args...]
  ctest --test-dir build-tsan --output-on-failure -LE "interop|^webm$" --no-tests=ignore "$@"
}

# A tree's first test run knows no test's length: CTest then starts long tests whenever their
# turn comes, and the serial ones last, each alone after the others drain, while a core idles.
# So a fresh tree starts from the lengths of an earlier two-core run (tests/costs/, seconds);
# its own runs replace them.
seed_costs() {  # <tree> <main|tsan>
  local dir="$1/Testing/Temporary"
  [ -f "$dir/CTestCostData.txt" ] && return 0
  mkdir -p "$dir" && cp "$root/tests/costs/$2.txt" "$dir/CTestCostData.txt"
}

in_session() {
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$@"
  else
    # -noreset: a display whose last client leaves starts afresh, and a client that comes
    # meanwhile cannot open it (one GUI test ending as the next starts, often on two cores).
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$@"
  fi
}

# A build that runs beside a test stage, in the idle scheduling class, its output kept in
# the tree and shown when it is waited for. One at a time; a test stage that fails ends it.
beside_pid=""
beside_log=""
beside() {  # <tree> <command...>
  local tree=$1; shift
  beside_log="$tree/beside.log"
  # A process group of its own, so that an early end takes the compilers down with it.
  setsid chrt --idle 0 "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
  trap 'if [ -n "$beside_pid" ]; then kill -- "-$beside_pid" 2>/dev/null || true; fi' EXIT
}

wait_beside() {
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=""
  cat "$beside_log"
  return $status
}
