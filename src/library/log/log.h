// The process log: one structured logger shared by every component.
//
// Each line is formatted on the calling thread:
//
//   <local time with ms> TAB <coloured LEVEL> TAB <message> [TAB {"k": v, ...}] LF
//
// Fields keep the order given; a field value is a JSON string, a number, or
// pre-encoded compact JSON (lists and records). The cause of a
// failure goes under the key "error" (`Err`).
//
// Buffer and log thread. A formatted line (or `Text`) is appended whole to a
// bounded in-memory buffer (`kBufferBytes`) under a short mutex; one log thread
// swaps the buffer out and writes it to standard output with write(2) outside
// the lock, as soon as there is data. Callers never wait on standard output:
// when the buffer is full the line is dropped and counted (`DroppedLines`),
// and once the log thread has written what was queued before the drops it
// adds a warn line "log lines dropped" with the count. The log thread starts
// on first use (or in `Init`) and is never stopped; lines still queued when
// the process returns from main or calls exit() are written then (bounded
// wait). A process that ends with _exit() calls `Flush` first. A child made
// by fork() starts with an empty buffer (the parent writes what it had
// queued) and writes its lines with write(2) on the calling thread: no thread
// is started after a fork.
//
// Before `Init` runs the level is info. `Init` runs once on the starting thread
// before other threads exist; afterwards every function here may be called
// from any thread at once: lines never interleave, and lines from one thread
// keep their order.
//
// `Plain` is the plain standard-error logger used before the process log is set
// up and by a few components that write their own prefixed lines. It writes on
// the calling thread, outside the buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "library/error/error.h"

namespace vantor::clock {
class Clock;
}  // namespace vantor::clock

namespace vantor::log {

enum class Level : int8_t { Debug = -1, Info, Warn, Error, DPanic, Panic, Fatal };

// Parses a level name in any letter case ("debug" … "fatal"); the empty text
// is info. Returns false for a text that names no level.
bool ParseLevel(std::string_view text, Level* level);

// Sets the level from `Log.Level` and starts the log thread. A text that names
// no level leaves info.
void Init(std::string_view level);
// Sets the level directly (tests, and components that parse it themselves).
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return level >= GetLevel(); }

struct Field {
  enum class Kind : uint8_t { kString, kInt, kUint, kRaw };
  std::string_view key;
  Kind kind;
  std::string_view str;  // kString: the text; kRaw: compact JSON written as is
  int64_t i = 0;
  uint64_t u = 0;
};

inline Field Str(std::string_view key, std::string_view value) {
  return Field{key, Field::Kind::kString, value};
}
inline Field Int(std::string_view key, int64_t value) {
  return Field{key, Field::Kind::kInt, {}, value};
}
inline Field Uint(std::string_view key, uint64_t value) {
  return Field{key, Field::Kind::kUint, {}, 0, value};
}
// A value already encoded as compact JSON (a list or a record, or null).
inline Field Raw(std::string_view key, std::string_view json) {
  return Field{key, Field::Kind::kRaw, json};
}
// The cause of a failure, under the key "error", printed as the error's text.
inline Field Err(const vantor::Error& err) {
  return Field{"error", Field::Kind::kString, err.text()};
}

void Debug(std::string_view msg, std::initializer_list<Field> fields = {});
void Info(std::string_view msg, std::initializer_list<Field> fields = {});
void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
void Error(std::string_view msg, std::initializer_list<Field> fields = {});
void Write(Level level, std::string_view msg, std::initializer_list<Field> fields);

// Writes like Write, for lines that outside input can cause once per packet:
// at most 10 lines per second (of the steady clock) per `msg` text. Further
// lines of that text in the same second are only counted, never formatted.
// Once the second has ended, one line says how many were suppressed: level
// warn (or `level` when higher), message "log lines suppressed", fields `msg`
// (the text) and `suppressed` (the count). It is written at the next call with
// that text, by the log thread's periodic check (every 250 ms while counts are
// outstanding) or by `Flush`, whichever comes first. Texts are told apart by
// their content; up to 64 texts are limited, further ones are written
// unlimited. Returns whether the line was written (a caller may then skip
// related output, such as a stack trace).
bool Limited(Level level, std::string_view msg, std::initializer_list<Field> fields = {});

// Queues `text` for standard output as it is (a stack trace after a panic
// line), through the same buffer as the lines; dropped like a line when the
// buffer is full.
void Text(std::string_view text);

// Bytes the buffer may hold waiting for the log thread (the log thread holds a
// second buffer of up to this size while it writes).
inline constexpr size_t kBufferBytes = 4 << 20;
// How long the flush at exit waits for standard output (a stuck standard
// output cannot hold the process longer).
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};

// Waits until everything queued so far (including the "log lines suppressed"
// lines of seconds that have ended) has been written to standard output, or
// `limit` has passed. Returns false when it gave up. Call it before _exit(),
// and in tests before reading or redirecting captured standard output.
bool Flush(std::chrono::milliseconds limit = kExitFlushLimit);

// Lines (and texts) dropped because the log buffer was full, since the process
// started.
uint64_t DroppedLines();

// Replaces the clock that `Limited` counts seconds with (nullptr: the steady
// clock, as clock::Real()). For tests; call it while no `Limited` call runs.
// The log thread reads the clock too, whenever it checks for counts: a clock
// once set must live until the process ends.
void SetClockForTest(const clock::Clock* clock);

// Appends `s` as a JSON string (quotes included): `"` `\` and control bytes
// escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// `s` as AppendJSONString writes it, for texts that quote a value.
std::string JSONString(std::string_view s);
// A JSON array of strings, `["a", "b"]`, each escaped as AppendJSONString does.
std::string JSONStringList(const std::vector<std::string>& items);

// Plain standard-error line: "YYYY/MM/DD hh:mm:ss " + text, ending with a line
// feed (added unless `text` already ends with one). One write per line.
void Plain(std::string_view text);

}  // namespace vantor::log
