#include "common/db/value.h"

#include <fmt/format.h>

namespace vantor::db {

std::string SQLValue::GoString() const {
  switch (kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kFloat:
      return fmt::format("{}", f);
    case Kind::kText: {
      std::string out = "\"";
      for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
      }
      out += '"';
      return out;
    }
    case Kind::kBytes: {
      std::string out = "[]byte{";
      for (size_t k = 0; k < s.size(); ++k) {
        fmt::format_to(std::back_inserter(out), "{}0x{:x}", k ? ", " : "",
                       static_cast<unsigned char>(s[k]));
      }
      out += '}';
      return out;
    }
  }
  return {};
}

std::string SQLValue::GoType() const {
  switch (kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kInt:
      return "int64";
    case Kind::kFloat:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
  }
  return {};
}

}  // namespace vantor::db
