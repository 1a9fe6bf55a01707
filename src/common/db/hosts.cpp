#include "common/db/hosts.h"

#include <utility>

#include "library/log/log.h"

namespace vantor::db {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A port written in an entry: 1 to 65535, digits only.
bool parsePort(std::string_view text, int64_t* port) {
  if (text.empty() || text.size() > 5) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

// One entry of DB.Host; `head` starts each error text.
Result<Host> parseEntry(std::string_view entry, int64_t defaultPort, const std::string& head) {
  const std::string quoted = log::JSONString(entry);
  std::string_view name = entry;
  std::string_view port;
  bool hasPort = false;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos)
      return Error::New(head + "entry " + quoted + " has no ']'");
    name = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Error::New(head + "entry " + quoted + " is not [address]:port");
      }
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon: host:port. More than one is a bare IPv6 address, which
    // takes DB.Port as a single host always did.
    name = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    hasPort = true;
  }
  if (name.empty()) return Error::New(head + "entry " + quoted + " names no host");
  Host h{std::string(name), defaultPort};
  if (hasPort && !parsePort(port, &h.port)) {
    return Error::New(head + "port " + log::JSONString(port) + " of " + quoted +
                      " is not a number from 1 to 65535");
  }
  return h;
}

}  // namespace

std::string HostLabel(const Host& h) {
  const bool v6 = h.name.find(':') != std::string::npos;
  return (v6 ? "[" + h.name + "]" : h.name) + ":" + std::to_string(h.port);
}

Result<std::vector<Host>> ParseHosts(std::string_view text, int64_t defaultPort) {
  std::vector<Host> out;
  if (trim(text).empty()) {
    out.push_back({"", defaultPort});
    return out;
  }
  const std::string head = "'DB.Host' " + log::JSONString(text) + ": ";
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string_view entry =
        trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (entry.empty()) {
      return Error::New(head + "entry " + std::to_string(out.size() + 1) + " is empty");
    }
    Result<Host> h = parseEntry(entry, defaultPort, head);
    if (!h.ok()) return h.error();
    out.push_back(std::move(*h));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

HostSet::HostSet(std::vector<Host> hosts)
    : hosts_(std::move(hosts)), state_(hosts_.size(), kUntried) {}

HostSet::Turn HostSet::Next() const {
  MutexLock lock(mu_);
  return {current_, epoch_};
}

void HostSet::Attempted(size_t i, const Error& err) {
  if (i >= hosts_.size()) return;
  {
    MutexLock lock(mu_);
    state_[i] = err ? kDown : kUp;
  }
  // A single host keeps the lines it always had: its error reaches the caller.
  if (err && hosts_.size() > 1) {
    log::Limited(log::Level::Warn, "database host failed",
                 {log::Str("host", HostLabel(hosts_[i])), log::Err(err)});
  }
}

void HostSet::Opened(size_t i, Turn turn) {
  if (i >= hosts_.size()) return;
  bool changed = false;
  {
    MutexLock lock(mu_);
    if (turn.epoch != epoch_) return;
    current_ = i;
    changed = inUse_ != i;
    inUse_ = i;
  }
  if (changed) log::Info("database host in use", {log::Str("host", HostLabel(hosts_[i]))});
}

void HostSet::Broke(size_t i) {
  if (hosts_.size() <= 1) return;
  MutexLock lock(mu_);
  if (current_ != i) return;
  current_ = (i + 1) % hosts_.size();
  ++epoch_;
}

void HostSet::PreferFirst() {
  MutexLock lock(mu_);
  current_ = 0;
  ++epoch_;
}

bool HostSet::Current(size_t i) const {
  if (hosts_.size() <= 1) return true;
  MutexLock lock(mu_);
  return current_ == i;
}

std::vector<HostState> HostSet::States() const {
  std::vector<HostState> out;
  MutexLock lock(mu_);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    if (state_[i] != kUntried) out.push_back({HostLabel(hosts_[i]), state_[i] == kUp});
  }
  return out;
}

}  // namespace vantor::db
