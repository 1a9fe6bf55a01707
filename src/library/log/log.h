// The process log: one structured logger shared by every component.
//
// Each line is written with a single write(2) to standard output:
//
//   <local time with ms> TAB <coloured LEVEL> TAB <message> [TAB {"k": v, ...}] LF
//
// Fields keep the order given; a field value is a JSON string, a number, a
// boolean, or pre-encoded compact JSON (lists and records). The cause of a
// failure goes under the key "error" (`Err`).
//
// Before `Init` runs the level is info. `Init` runs once on the starting thread
// before other threads exist; afterwards every function here may be called
// from any thread at once, and lines never interleave.
//
// `Plain` is the plain standard-error logger used before the process log is set
// up and by a few components that write their own prefixed lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "library/error/error.h"

namespace vantor::log {

enum class Level : int8_t { Debug = -1, Info, Warn, Error, DPanic, Panic, Fatal };

// Parses a level name in any letter case ("debug" … "fatal"); the empty text
// is info. Returns false for a text that names no level.
bool ParseLevel(std::string_view text, Level* level);

// Sets the level from `Log.Level`. A text that names no level leaves info.
void Init(std::string_view level);
// Sets the level directly (tests, and components that parse it themselves).
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return level >= GetLevel(); }

struct Field {
  enum class Kind : uint8_t { kString, kInt, kUint, kBool, kRaw };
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
inline Field Bool(std::string_view key, bool value) {
  return Field{key, Field::Kind::kBool, {}, value ? 1 : 0};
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
// Writes the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {});
void Write(Level level, std::string_view msg, std::initializer_list<Field> fields);

// Writes like Write, for lines that outside input can cause once per packet:
// at most 10 lines per second per `msg` text; the rest are counted and one
// line then says how many were suppressed.
void Limited(Level level, std::string_view msg, std::initializer_list<Field> fields = {});

// Queues `text` for standard output as it is (a stack trace after a panic
// line), through the same buffer as the lines.
void Text(std::string_view text);

// Lines dropped because the log buffer was full, since the process started.
uint64_t DroppedLines();

// Appends `s` as a JSON string (quotes included): `"` `\` and control bytes
// escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// Plain standard-error line: "YYYY/MM/DD hh:mm:ss " + text, ending with a line
// feed (added unless `text` already ends with one). One write per line.
void Plain(std::string_view text);
// Plain line, then exit status 1.
[[noreturn]] void PlainFatal(std::string_view text);

}  // namespace vantor::log
