#include "app/monitor/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <vector>

namespace vantor::monitor {

namespace {

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::labels(std::span<const Label> labels, const Label* extra) {
  if (labels.empty() && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.first;
    out_ += "=\"";
    appendEscaped(out_, l.second, true);
    out_ += '"';
  };
  for (const Label& l : labels) one(l);
  if (extra != nullptr) one(*extra);
  out_ += '}';
}

void Exposition::Sample(std::string_view name, std::span<const Label> ls, double value) {
  out_ += name;
  labels(ls, nullptr);
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> ls, double value) {
  Sample(name, std::span<const Label>(ls.begin(), ls.size()), value);
}

void Exposition::Histogram(std::string_view name, std::initializer_list<Label> ls,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  const std::span<const Label> base(ls.begin(), ls.size());
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size() && i < counts.size(); ++i) {
    cumulative += counts[i];
    std::string le;
    if (i < bounds.size()) {
      appendValue(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    const Label extra{"le", le};
    out_ += bucket;
    labels(base, &extra);
    out_ += ' ';
    appendValue(out_, static_cast<double>(cumulative));
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", base, sum);
  Sample(std::string(name) + "_count", base, static_cast<double>(cumulative));
}

}  // namespace vantor::monitor
