// Pieces of the process log shared by its source files; not for other
// components.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "library/log/log.h"

namespace vantor::log::internal {

// Appends one formatted line (with its line feed) to `out`.
void appendLine(std::string& out, Level level, std::string_view msg,
                std::initializer_list<Field> fields);

// Formats and queues one line whatever the level.
void writeLine(Level level, std::string_view msg, std::initializer_list<Field> fields);

// Starts the log thread unless it runs.
void start();

// Appends `data` (whole lines or raw text) to the buffer, starting the log
// thread when there is none. Returns false when it was dropped because the
// buffer is full.
bool enqueue(std::string_view data);

// Called by `Limited` when it first counts a suppressed line after a check:
// wakes the log thread so that it checks periodically again.
void wakeForSuppressed();

// Writes one "log lines suppressed" line for each text whose second has ended
// with lines counted. Returns whether counts of a second that has not ended
// yet remain. Serialised, so that `Flush` sees the lines of a concurrent check.
bool reportSuppressed();

// The log thread's periodic check: `reportSuppressed` when some count is
// outstanding. Returns whether to check again later.
bool checkSuppressed();

// fork() handlers for the state of `Limited` (registered with the buffer's).
void limitedBeforeFork();
void limitedAfterForkInParent();
void limitedAfterForkInChild();

}  // namespace vantor::log::internal
