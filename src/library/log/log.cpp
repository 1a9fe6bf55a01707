#include "library/log/log.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "library/log/internal.h"
#include "library/sys/sys.h"
#include "library/text/ascii.h"
#include "library/text/utf8.h"

namespace vantor::log {
namespace {

std::atomic<Level> g_level{Level::Info};

struct LevelName {
  std::string_view name;   // lower case, as parsed
  std::string_view upper;  // as printed
  int colour;
};

const LevelName& NameOf(Level level) {
  static const LevelName kNames[] = {
      {"debug", "DEBUG", 35}, {"info", "INFO", 34},     {"warn", "WARN", 33},
      {"error", "ERROR", 31}, {"dpanic", "DPANIC", 31}, {"panic", "PANIC", 31},
      {"fatal", "FATAL", 31},
  };
  return kNames[static_cast<int>(level) + 1];
}

void AppendLocalTime(std::string& out, bool plain) {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  if (plain) {
    fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ms);
  }
}

}  // namespace

void Text(std::string_view text) { internal::enqueue(text); }

bool ParseLevel(std::string_view text, Level* level) {
  if (text.empty()) {
    *level = Level::Info;
    return true;
  }
  for (int l = static_cast<int>(Level::Debug); l <= static_cast<int>(Level::Fatal); ++l) {
    std::string_view name = NameOf(static_cast<Level>(l)).name;
    if (text::EqualFoldASCII(text, name)) {
      *level = static_cast<Level>(l);
      return true;
    }
  }
  return false;
}

void Init(std::string_view level) {
  Level parsed = Level::Info;
  if (!ParseLevel(level, &parsed)) parsed = Level::Info;
  SetLevel(parsed);
  internal::start();
}

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level GetLevel() { return g_level.load(std::memory_order_relaxed); }

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string JSONStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) {
    if (out.size() > 1) out += ", ";
    AppendJSONString(out, s);
  }
  return out + "]";
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t rune;
      size_t n = text::DecodeRune(s.substr(i), &rune);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

namespace internal {

void appendLine(std::string& line, Level level, std::string_view msg,
                std::initializer_list<Field> fields) {
  AppendLocalTime(line, false);
  const LevelName& name = NameOf(level);
  fmt::format_to(std::back_inserter(line), "\t\x1b[{}m{}\x1b[0m\t", name.colour, name.upper);
  line.append(msg);
  if (fields.size() != 0) {
    line += "\t{";
    bool first = true;
    for (const Field& f : fields) {
      if (!first) line += ", ";
      first = false;
      AppendJSONString(line, f.key);
      line += ": ";
      switch (f.kind) {
        case Field::Kind::kString:
          AppendJSONString(line, f.str);
          break;
        case Field::Kind::kInt:
          fmt::format_to(std::back_inserter(line), "{}", f.i);
          break;
        case Field::Kind::kUint:
          fmt::format_to(std::back_inserter(line), "{}", f.u);
          break;
        case Field::Kind::kRaw:
          line.append(f.str);
          break;
      }
    }
    line += '}';
  }
  line += '\n';
}

// A line of its own (not the thread's reused one): the rare lines come through
// here, some of them from the flush at exit, after thread-local objects are gone.
void writeLine(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  std::string line;
  appendLine(line, level, msg, fields);
  enqueue(line);
}

}  // namespace internal

void Write(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  thread_local std::string line;
  line.clear();
  internal::appendLine(line, level, msg, fields);
  internal::enqueue(line);
}

void Debug(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::Debug, msg, fields);
}
void Info(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::Info, msg, fields);
}
void Warn(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::Warn, msg, fields);
}
void Error(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::Error, msg, fields);
}

void Plain(std::string_view text) {
  std::string line;
  AppendLocalTime(line, true);
  line.append(text);
  if (line.back() != '\n') line += '\n';
  (void)sys::WriteAll(STDERR_FILENO, line);
}

}  // namespace vantor::log
