// The database servers named by DB.Host, and which of them the pool's new
// connections go to.
//
// DB.Host names one server or several, comma-separated; each entry is
// `host`, `host:port`, `[IPv6 address]:port`, `[IPv6 address]` or a bare IPv6
// address, and an entry without a port takes DB.Port. Connecting tries the
// hosts in order from the current one, wrapping around, and the host that
// answers becomes the current one, so later connections go straight to it.
// A connection that breaks makes the next attempt start after its host;
// `PreferFirst` makes it start from the first host again (the cache's
// refresher asks for that before each rebuild, so a node comes back to its
// first host once it answers again).
//
// Thread-safety: HostSet may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::db {

struct Host {
  // As written, without an IPv6 address's brackets. Empty only when DB.Host
  // is empty: the client library's default (MySQL: localhost over TCP;
  // PostgreSQL: its socket folder).
  std::string name;
  int64_t port = 0;
  bool operator==(const Host&) const = default;
};

// How logs, metrics and `vantor -check` name a host: "db1:3306",
// "[2001:db8::1]:3306".
std::string HostLabel(const Host& h);

// DB.Host as written, each entry trimmed of blanks; an empty text is one host
// with an empty name. Errors name the key and the entry:
//   'DB.Host' "db1,,db2": entry 2 is empty
//   'DB.Host' "db1:x": port "x" of "db1:x" is not a number from 1 to 65535
//   'DB.Host' "[::1": entry "[::1" has no ']'
//   'DB.Host' "[::1]5432": entry "[::1]5432" is not [address]:port
//   'DB.Host' ":5432": entry ":5432" names no host
Result<std::vector<Host>> ParseHosts(std::string_view text, int64_t defaultPort);

// A host that a connection attempt has been made on, for the metrics.
struct HostState {
  std::string host;  // HostLabel
  bool up = false;   // the last connection attempt on it succeeded
};

class HostSet {
 public:
  // `hosts` may be empty (SQLite): then every call is a no-op, Next() is 0
  // and every host index is current.
  explicit HostSet(std::vector<Host> hosts);

  const std::vector<Host>& hosts() const { return hosts_; }

  // Where one connection attempt starts; `epoch` tells Opened whether
  // PreferFirst or a broken connection moved the start meanwhile.
  struct Turn {
    size_t first = 0;
    uint64_t epoch = 0;
  };
  Turn Next() const EXCLUDES(mu_);

  // One connection attempt on host `i` ended: `err` is empty when it
  // answered. With several hosts a failure is logged at warn, "database host
  // failed" with `host` and `error` (at most 10 lines a second).
  void Attempted(size_t i, const Error& err) EXCLUDES(mu_);
  // A connection of `turn` opened on host `i`: later connections start there,
  // unless the start was moved since the turn began. With several hosts, a
  // change of the host in use is logged at info, "database host in use" with
  // `host`.
  void Opened(size_t i, Turn turn) EXCLUDES(mu_);
  // A connection on host `i` broke (not a statement's own error): when `i`
  // is the current host, the next attempt starts at the host after it.
  void Broke(size_t i) EXCLUDES(mu_);
  // The next attempt starts at the first host.
  void PreferFirst() EXCLUDES(mu_);
  // Whether host `i` is the one new connections start at: a pooled
  // connection on another host is closed instead of used again.
  bool Current(size_t i) const EXCLUDES(mu_);

  // The hosts tried so far, in the order of DB.Host; a host never tried is
  // left out.
  std::vector<HostState> States() const EXCLUDES(mu_);

 private:
  // -1: never tried; 0: the last attempt failed; 1: it succeeded.
  enum : int8_t { kUntried = -1, kDown = 0, kUp = 1 };

  const std::vector<Host> hosts_;
  mutable Mutex mu_;
  size_t current_ GUARDED_BY(mu_) = 0;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  size_t inUse_ GUARDED_BY(mu_) = 0;  // host of the latest connection opened
  std::vector<int8_t> state_ GUARDED_BY(mu_);
};

}  // namespace vantor::db
