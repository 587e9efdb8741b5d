// Starting a bundle's program for a restart into an update.
#include "common/text.h"
#include "shell/updates/update_install.h"

namespace orvy::shell {

Result<std::unique_ptr<ReapedProgram>> PlatformLaunch(const std::string& bundle, const std::string& mode) {
  const std::string program = bundle + "/bin/orvy";
  ReapedProgram::Options o;
  o.argv = {program};
  if (!mode.empty()) o.argv.push_back("--start=" + mode);
  // A session of its own: the new program outlives us and no signal to our group reaches it.
  // It starts with no signal blocked and every signal at its default.
  o.new_session = true;
  auto run = ReapedProgram::Start(o);
  if (!run) return Error(Sprintf("could not start %s: %s", program.c_str(), run.error().text().c_str()));
  return run;
}

}  // namespace orvy::shell
