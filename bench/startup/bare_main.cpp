// The bare web view's round of the start-up benchmark, with the client's page, in a program of
// its own, which loads only the toolkit's libraries, as a bare web view would; the driver sets
// its figures beside those of the same round in the benchmark's own program, which loads all
// of ours:
//   startup_bare EXEC_NS     (the driver's monotonic clock when it spawned this)
#include <cstdlib>

#include "bare_webview.h"
#include "common/startup_marks.h"

int main(int argc, char** argv) {
  orvy::MarkStartup("loaded");
  if (argc != 2) return 2;
  return RunBareRound(BarePage::same, std::atoll(argv[1]));
}
