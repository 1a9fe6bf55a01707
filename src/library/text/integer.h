// Signed 64-bit integer literals: an optional sign, then decimal digits or,
// where the syntax allows them, a base prefix ("0x"/"0X" hexadecimal,
// "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary) and single
// underscores between digits (or right after a prefix).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantor::text {

struct IntSyntax {
  bool basePrefix = false;   // 0x, 0o, 0b and a leading 0 (octal)
  bool underscores = false;  // 1_000, 0x_ff
};

enum class ParseIntStatus {
  kOK,
  kSyntax,  // not a literal of the syntax
  kRange,   // a literal outside the signed 64-bit range
};

// Parses the whole of `text`; *out is set only on kOK. A literal whose digits
// overflow 64 bits before a bad character is reached is out of range.
ParseIntStatus ParseInt64(std::string_view text, IntSyntax syntax, int64_t* out);

}  // namespace vantor::text
