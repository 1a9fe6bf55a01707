// The only file compiled with the build-time values, so a new build date or
// commit recompiles this file alone.
#include "app/version.h"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION ""
#endif
#ifndef VANTOR_GIT_COMMIT
#define VANTOR_GIT_COMMIT ""
#endif
#ifndef VANTOR_BUILD_DATE
#define VANTOR_BUILD_DATE ""
#endif

namespace vantor::app {

std::string_view Version() { return VANTOR_VERSION; }
std::string_view GitCommit() { return VANTOR_GIT_COMMIT; }
std::string_view BuildDate() { return VANTOR_BUILD_DATE; }

}  // namespace vantor::app
