// SQLValue: one column of one result row as the back end's driver delivered
// it, before it is converted into a row field. Text and bytes point into the
// driver's buffers and are valid only while the row is being read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::db {

struct SQLValue {
  enum class Kind : uint8_t { kNull, kInt, kFloat, kText, kBytes };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double f = 0;
  std::string_view s;  // kText and kBytes

  // The value and its type as a Go-style "%#v" and "%T" would print them, for
  // error messages ("\"abc\"" / "string", "1.5" / "float64", "<nil>" / "<nil>").
  std::string GoString() const;
  std::string GoType() const;
};

}  // namespace vantor::db
