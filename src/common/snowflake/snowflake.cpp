/*
 * Converts 64-bit ids to decimal text and quoted JSON, parses them back with strconv-style error
 * messages, and takes them from integer database values.
 */
#include "common/snowflake/snowflake.h"

#include <charconv>

namespace vantor::snowflake {

std::string SFID::String() const { return std::to_string(v_); }

std::string SFID::MarshalJSON() const { return "\"" + std::to_string(v_) + "\""; }

Result<SFID> SFID::UnmarshalJSON(std::string_view data) {
  std::string_view s = data;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // A leading '+' is accepted like a '-'; from_chars takes only the latter.
  std::string_view digits = s;
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops without an error at the first character that does not fit: "4 2" yields 4,
  // and only the end position shows the leftover.
  bool whole = end == digits.data() + digits.size();
  // Syntax is checked before range, so an overlong number with a trailing letter reports invalid
  // syntax. "+-5" must be refused here, because with the plus removed "-5" would parse.
  if (digits.empty() || (plus && !digits.empty() && digits.front() == '-') || !whole ||
      ec == std::errc::invalid_argument) {
    return Error::New("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return Error::New("strconv.ParseInt: parsing \"" + std::string(s) + "\": value out of range");
  }
  return SFID(v);
}

Result<SFID> SFID::Scan(const db::SQLValue& value) {
  if (value.kind == db::SQLValue::Kind::kInt) return SFID(value.i);
  return Error::New("unable to assert " + value.GoString() + " of type " + value.GoType() +
                    " to int64");
}

}  // namespace vantor::snowflake
