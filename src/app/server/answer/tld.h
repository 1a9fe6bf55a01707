// RegistrableDomain: the registrable domain of a question name (effective
// top-level domain plus one label, by libpsl's built-in Public Suffix List),
// shared by the wildcard key and the disabled-site check.
//
// The name is lower-cased first (util::AppendLower) and one final dot is
// removed: libpsl does not fold case, and resolvers randomise it, so
// example.CO.UK must give example.co.uk like example.co.uk does.
//
// Labels are those of the name's text form: a dot or a backslash escaped with
// a backslash belongs to its label, so the name of the labels "www.example"
// and "com" (www\.example.com) is its own registrable domain, never a name
// under example.com.
//
// Fails for a name that has no registrable domain: the root, a public suffix
// itself (com, co.uk), a single label, or a name with an empty label.
//
// The answers are libpsl's. An index of the list built on first use (from the
// list file libpsl was built from, when it is installed and unchanged) gives
// them in a few hash lookups instead of one automaton walk per suffix; names
// it cannot answer, and every name when the file is missing, go to libpsl.
//
// Thread-safety: callable from any thread. The returned view points into a
// per-thread buffer and stays valid until the next call on the same thread;
// the last name's result is kept, so asking again for the same name (the
// disabled-site check, then the wildcard lookups) computes it once.
#pragma once

#include <string_view>

#include "library/error/error.h"

namespace vantor::answer {

Result<std::string_view> RegistrableDomain(std::string_view name);

// Whether the index is in use. Building it takes a few milliseconds; the
// answer pipeline calls this when it is made so that no query waits for it.
bool SuffixIndexInUse();

}  // namespace vantor::answer
