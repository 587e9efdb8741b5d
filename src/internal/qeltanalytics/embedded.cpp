// What the build puts into the client: the app key (a build setting) and the plan.
#include "internal/qeltanalytics/qeltanalytics.h"

// The plan file, built in by the assembler (ORVY_ANALYTICS_PLAN_FILE names it).
__asm__(".pushsection .rodata.orvy_analytics_plan,\"a\",@progbits\n"
        ".globl orvy_analytics_plan\n.hidden orvy_analytics_plan\norvy_analytics_plan:\n"
        ".incbin \"" ORVY_ANALYTICS_PLAN_FILE "\"\n"
        ".globl orvy_analytics_plan_end\n.hidden orvy_analytics_plan_end\norvy_analytics_plan_end:\n"
        ".byte 0\n"
        ".popsection\n");
extern "C" const char orvy_analytics_plan[], orvy_analytics_plan_end[];

namespace orvy::qeltanalytics {

std::string_view BuiltInKey() { return ORVY_ANALYTICS_KEY; }

std::string_view EmbeddedPlan() {
  return {orvy_analytics_plan, static_cast<size_t>(orvy_analytics_plan_end - orvy_analytics_plan)};
}

}  // namespace orvy::qeltanalytics
