// Build-time values printed by -version. Empty when the build did not set them.
#pragma once

#include <string_view>

namespace vantor::app {

std::string_view Version();    // git describe: last tag, commits since, short id
std::string_view GitCommit();  // full commit id
std::string_view BuildDate();  // "YYYY-MM-DD hh:mm:ss"

}  // namespace vantor::app
