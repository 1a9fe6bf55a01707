// Durations in the text form the node's log lines use, the form of Go's
// time.Duration: "0s", "850µs", "1.5ms", "2.25s", "1m30s", "2h0m5.5s",
// "-1.5ms". Below a second the largest unit that keeps the integer part
// non-zero (ns, µs, ms) with its fraction; from a second on hours and minutes
// (each written once a larger unit is), then seconds with the fraction.
// Fractions drop trailing zeros.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantor::text {

std::string FormatDuration(std::chrono::nanoseconds d);

// A whole number of seconds in the same form ("30s", "1m0s", "1h0m0s", "-5s"),
// for the full int64 range (which nanoseconds cannot hold).
std::string FormatSeconds(int64_t seconds);

}  // namespace vantor::text
