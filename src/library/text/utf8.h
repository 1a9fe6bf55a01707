// UTF-8 as the node reads and writes it: well-formed sequences only (no
// overlong forms, no UTF-16 surrogates, nothing above U+10FFFF), the rules of
// RFC 3629 that the log's JSON, the protobuf string fields and the Unicode
// lower-casing of names all rely on.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::text {

// Decodes the sequence at the start of `s` into *r and returns its width (1 to
// 4 bytes), or 0 when `s` is empty or its first bytes are not a well-formed
// sequence (a truncated one included); *r is then unchanged.
size_t DecodeRune(std::string_view s, uint32_t* r);

// Appends the UTF-8 encoding of the code point `r` (at most U+10FFFF).
void AppendRune(std::string& out, uint32_t r);

// True when the whole of `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace vantor::text
