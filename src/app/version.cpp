// The only file that includes the build-time values, so a new build date or
// commit recompiles this file alone.
#include "app/version.h"

#include "version_values.h"  // written at every build, see cmake/version.cmake

namespace vantor::app {

std::string_view Version() { return VANTOR_VERSION; }
std::string_view GitCommit() { return VANTOR_GIT_COMMIT; }
std::string_view BuildDate() { return VANTOR_BUILD_DATE; }

}  // namespace vantor::app
