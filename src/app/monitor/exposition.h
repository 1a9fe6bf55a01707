// The Prometheus text exposition format (version 0.0.4): a writer that
// appends metric families — a HELP and a TYPE line, then their samples — to
// one text.
//
//   Exposition e;
//   e.Family("vantor_truncated_total", "UDP replies sent truncated.", "counter");
//   e.Sample("vantor_truncated_total", {}, 12);
//
// Label values are escaped (backslash, double quote, line feed); names are
// the caller's constants and are not checked.
//
// Thread-safety: one writer per scrape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::monitor {

using Label = std::pair<std::string_view, std::string_view>;

class Exposition {
 public:
  // The HELP and TYPE lines of a family ("counter", "gauge", "histogram").
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  // The samples of one histogram: cumulative `_bucket` lines for each upper
  // bound in `bounds` (seconds) and +Inf, then `_sum` and `_count`. `counts`
  // holds one count per bound plus the overflow, not cumulated.
  void Histogram(std::string_view name, std::initializer_list<Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& Text() const { return out_; }

 private:
  void labels(std::span<const Label> labels, const Label* extra);

  std::string out_;
};

}  // namespace vantor::monitor
