// Whole-file reading and atomic replacement for the configuration file.
#pragma once

#include <string>
#include <string_view>

#include "library/error/error.h"

namespace vantor::config {

// The file's bytes. Errors read like "open <path>: no such file or directory".
Result<std::string> readFile(std::string_view path);

// Replaces the file at `path` with `data`: writes a temporary file in the same
// folder, gives it the permission bits of the file it replaces (0644 when there
// is none), flushes it to disk and renames it over `path`, so readers see the
// old or the new file, never a partial one. A symbolic link is followed and
// its target replaced.
Error replaceFile(std::string_view path, std::string_view data);

}  // namespace vantor::config
