// SFID: the signed 64-bit identifier of every id column.
//
// Forms: SQL written as the integer itself; SQL read only from a column the
// driver hands back as an integer (any integer width is widened), anything else
// fails with "unable to assert %#v of type %T to int64"; JSON written as the
// decimal number in double quotes; JSON read with or without the quotes; text
// is decimal.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/db/value.h"
#include "library/error/error.h"

namespace vantor::snowflake {

class SFID {
 public:
  constexpr SFID() = default;
  constexpr SFID(int64_t v) : v_(v) {}               // NOLINT: converts implicitly on purpose
  constexpr operator int64_t() const { return v_; }  // NOLINT: converts implicitly on purpose
  constexpr int64_t Int64() const { return v_; }

  // Decimal text.
  std::string String() const;
  // "\"<decimal>\"".
  std::string MarshalJSON() const;
  // Strips double quotes from both ends and reads the rest as a base-10
  // signed 64-bit integer; fails with the parser's message otherwise.
  static Result<SFID> UnmarshalJSON(std::string_view data);
  // Reads a value as a database driver delivered it; only integers are ids.
  static Result<SFID> Scan(const db::SQLValue& value);

 private:
  int64_t v_ = 0;
};

}  // namespace vantor::snowflake
