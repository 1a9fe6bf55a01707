// The configuration record, filled once from the YAML file named on the command
// line and handed to the node's assembly (app.cpp), which gives each component
// the section (or the few keys) it reads.
//
// Thread-safety: filled by Load on the starting thread before any other thread
// exists; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/error/error.h"
#include "library/text/ascii.h"

namespace vantor::config {

inline constexpr int64_t kDefaultMaxShrinkPercent = 50;
inline constexpr int64_t kDefaultSnapshotMaxAge = 24 * 3600;

struct App {
  std::string Addr;  // host:port both listeners bind; empty host = all addresses
  // File the last good cache is written to and served from when the database
  // is down at start; empty turns snapshots off.
  std::string SnapshotPath;
  // host:port of the HTTP listener for /metrics, /healthz and /readyz;
  // empty turns it off.
  std::string MetricsAddr;
  // CPUs the UDP workers run on, one worker pinned to each, from a CPU list
  // ("0", "0-3,6"); empty: one unpinned worker per CPU of the process's
  // affinity mask.
  std::vector<int> UDPCPUs;
  // The interface whose UDP queries the AF_XDP listener takes before the
  // kernel's network stack; empty (the default) leaves it off.
  std::string XDPInterface;
  // The receive queues it serves, 0..XDPQueues-1; 0 (the default): every
  // queue of the interface. Never negative.
  int64_t XDPQueues = 0;
  // A rebuild whose record sets number fewer than (100 - this) % of those
  // served is not put into service; 0 turns the guard off. 0 to 100.
  int64_t MaxShrinkPercent = kDefaultMaxShrinkPercent;
  // Start by serving the snapshot (one written at an orderly stop, younger
  // than SnapshotMaxAge), catch up from the queue, and load from the
  // database later, at the first rebuild. Needs SnapshotPath.
  bool StartFromSnapshot = false;
  int64_t SnapshotMaxAge = kDefaultSnapshotMaxAge;  // seconds; missing or 0: the default
};

struct Log {
  std::string Level;  // debug, info, warn, error, dpanic, panic, fatal (any case)
};

// Seconds of DB.Timeout when the key is missing or 0.
inline constexpr int64_t kDefaultDBTimeout = 30;

struct Database {
  std::string DBType;  // "mysql", "postgres" or "sqlite"
  // host, host:port or [IPv6]:port, or several comma-separated, tried in order
  // (db::ParseHosts); an entry without a port takes Port
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;  // for SQLite the database file
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
  int64_t ConnMaxLifetime = 0;  // seconds
  // TLS of the connection. PostgreSQL: libpq's sslmode. MySQL: disable,
  // require, verify-ca or verify-full; empty means no TLS, as disable.
  std::string SSLMode;
  std::string CAFile;    // PEM file of the CA the server's certificate must chain to
  std::string LogLevel;  // statement log: info, error, silent; anything else warn
  // Seconds a statement, or the wait for a pooled connection, may take before
  // it fails; a missing key or 0 gives kDefaultDBTimeout, a negative value is
  // refused.
  int64_t Timeout = kDefaultDBTimeout;
  // Rows a load from the database (the initial load, each rebuild) reads per
  // second, its tables together; 0 reads as fast as the database answers.
  // Never negative.
  int64_t LoadRowsPerSecond = 0;
};

struct RabbitMQ {
  std::string Url;
  std::string QueueName;
  std::string ExchangeName;
  std::string ExchangeType;
  std::string ConsumerTag;
  // PEM file of the CA an amqps:// broker's certificate must chain to; empty:
  // the system's trust store.
  std::string CAFile;
};

struct Report {
  // host[:port] of the query-log collector (plain HTTP), or
  // https://host[:port]; empty = no upload
  std::string Host;
  // PEM file of the CA an https collector's certificate must chain to; empty:
  // the system's trust store.
  std::string CAFile;
};

// Report.Host as the sender reads it: an "https://" or "http://" in front
// (in any letter case) picks the scheme, plain HTTP without one; trailing
// slashes are dropped. Views into `host`.
struct CollectorAddr {
  std::string_view scheme;  // "https" or "http"
  std::string_view host;    // host[:port] as written
};
inline CollectorAddr SplitCollector(std::string_view host) {
  std::string_view scheme = "http";
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    if (!text::HasPrefixFoldASCII(host, prefix)) continue;
    scheme = prefix.substr(0, prefix.size() - 3);
    host.remove_prefix(prefix.size());
    break;
  }
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return {scheme, host};
}

struct Record {
  std::string SOA;  // mailbox prefix of the built-in SOA answer; empty = off
};

// One signing key of DNSSEC.KeyFiles: a PEM private key file and what the
// key does.
enum class KeyRole : uint8_t {
  kCSK,      // flags 257; signs every RRset (the role of a key named alone)
  kKSK,      // flags 257; signs only the DNSKEY, CDS and CDNSKEY sets
  kZSK,      // flags 256; signs every other RRset
  kPublish,  // flags 256; in the DNSKEY set, signs nothing (a key rolled in)
};
std::string_view KeyRoleName(KeyRole role);  // "csk", "ksk", "zsk", "publish"

struct KeyFile {
  std::string Path;
  KeyRole Role = KeyRole::kCSK;
  bool operator==(const KeyFile&) const = default;
};

// DNSSEC.KeyFiles as written: comma-separated PATH[:ROLE] entries. The text
// after a path's last ':' is its role when it holds no '/'. Errors name the
// entry ("unknown role \"x\" in \"k.pem:x\"", "empty entry").
Result<std::vector<KeyFile>> ParseKeyFiles(std::string_view text);

inline constexpr int64_t kDefaultSignatureCacheMB = 256;

struct DNSSEC {
  // The signing keys; empty: the node does not sign.
  std::vector<KeyFile> KeyFiles;
  // Bound of the signature cache, in MiB; 0 keeps no signature.
  int64_t CacheMB = kDefaultSignatureCacheMB;
};

// Response rate limiting of UDP replies, per source prefix (IPv4 /24, IPv6 /56).
struct RateLimit {
  int64_t ResponsesPerSecond = 0;  // 0 turns the limiter off
  int64_t Slip = 2;                // every Nth limited reply goes out truncated; 0 drops all
};

// Every key is compared by DiffConfig (reload.cpp) when the file is
// reloaded: a new key goes into its list too.
struct Config {
  config::App App;
  config::Log Log;
  config::Database DB;
  config::RabbitMQ RabbitMQ;
  config::Report Report;
  config::Record Record;
  config::RateLimit RateLimit;
  config::DNSSEC DNSSEC;
  int64_t ReCacheInterval = 0;  // seconds; 0 turns rebuilding off
};

// Reads the YAML file at `path` into a Config, refuses it for the first
// problem Validate finds that is enforced at start, and gives the AMQP queue
// this node's own name (see rabbitMQQueueRandName; a refused file is not
// written). The error text is the failure's message followed directly by its
// cause ("read config failed" + "open x: ...", "unmarshal config failed" +
// "'DB.Port' ...") or, for a Validate problem, "config: " and its text
// ("config: 'ReCacheInterval' must not be negative, got -3"); main writes it
// as a plain line and exits with status 1.
Result<Config> Load(std::string_view path);

// Where a problem Validate finds stops the node.
//
// Load refuses only a value that nothing later in the start would catch and
// that the node would otherwise run with wrongly, without a word: a negative
// ReCacheInterval (the refresher cannot tick, so the node would never
// rebuild). Every other problem is check-only, for one of two reasons:
//   - the node reads the value leniently on purpose: an unknown Log.Level
//     (info) or DB.LogLevel (warn), a missing snapshot folder or a Report.Host
//     that is not host[:port] (each write or post fails and is logged), so
//     that a slip in a setting of that kind never keeps a node from serving;
//   - the part that uses the value refuses it at start with its own error,
//     which operators know and the README documents (App.Addr: the
//     listeners; DB.DBType, DB.DBName, DB.Host, DB.Port: the database or the
//     initial load; RabbitMQ.Url, ExchangeName, ExchangeType: the broker).
//     Refusing those in Load would only replace those errors.
// `vantor -check` reports both kinds.
enum class Enforced {
  kAtStart,    // Load refuses the file
  kCheckOnly,  // reported by vantor -check only
};

// A value of a converted configuration that the node cannot use as written.
struct Problem {
  std::string Key;   // "App.Addr"
  std::string Text;  // "'App.Addr' \"127.0.0.1\": missing port in address"
  Enforced When = Enforced::kCheckOnly;
};

// Every problem of `cfg`, in the order of the configuration table (App, Log,
// DB, RabbitMQ, Report, ReCacheInterval): the rules a converted value must
// still meet, each held here once, for Load, `vantor -check` and the reload.
// Reads the file system (the snapshot folder) and resolves App.Addr's host;
// binds and connects nothing. Problem texts never show a password.
std::vector<Problem> Validate(const Config& cfg);

// Maps a YAML document onto a Config: keys match field names in any letter
// case, unknown keys are ignored, quoted numbers are accepted for integer
// fields. Errors: "read config failed..." when the text is not YAML or its top
// level is not a mapping, "unmarshal config failed..." naming the key whose
// value cannot be converted.
Result<Config> Unmarshal(std::string_view yaml);

// Every key Unmarshal reads, as "Section.Key" in the spelling of the record
// ("App.Addr", "DB.DBType", ...) plus the top-level "ReCacheInterval", in the
// order of the loader's table. The documentation is checked against it.
std::vector<std::string> KeyNames();

// A key whose value cannot be converted, found by the collecting Unmarshal.
struct KeyError {
  std::string Key;  // "DB.Port"; a section's name when the section is not a mapping
  Error Err;        // the error the first-error Unmarshal wraps in "unmarshal config failed"
};

// Unmarshal that does not stop at the first bad value: every key whose value
// cannot be converted is appended to `keyErrors`, in document order, and the
// rest of the document is still read (a bad key leaves its field as it was or
// with the bad value). Errors: the document-level ones of Unmarshal ("read
// config failed..."). Used by the configuration check.
Result<Config> Unmarshal(std::string_view yaml, std::vector<KeyError>& keyErrors);

// The text of the configuration file at `path`, as Load reads it (the name
// must end in .yaml or .yml). Errors: "read config failed" + the cause.
Result<std::string> ReadConfigFile(std::string_view path);

// What rabbitMQQueueRandName would do at start with the file text `text` and
// the configured queue name `queue`; nothing is written.
enum class QueueNameRewrite {
  kCompleted,    // the name is complete: nothing changes
  kRecorded,     // the name is completed and written into the file
  kNotRecorded,  // the name is completed, but the file has no RabbitMQ.QueueName key to hold it
};
// Errors: those of rabbitMQQueueRandName that come from the text
// ("unmarshal rabbitmq failed", "marshal rabbitmq failed").
Result<QueueNameRewrite> planQueueNameRewrite(std::string_view text, std::string_view queue);

// The queue-name rewrite. When cfg.RabbitMQ.QueueName already holds a
// completed name (\w+_\d{14}_\d{2} anywhere in it) nothing happens. Otherwise
// the name loses its trailing underscores and gets "_<local yyyymmddhhmmss>_<10..98>",
// cfg is updated, and the value of RabbitMQ.QueueName (keys in any letter
// case, as Unmarshal matches them; of several, the one whose value Unmarshal
// keeps) is replaced in the file at `path`: only that scalar's bytes change,
// the file is replaced atomically and keeps its permission bits. When the
// file has no such key, cfg still gets the new name and the file is left as
// it is.
// Errors carry the messages "read config file failed", "unmarshal rabbitmq
// failed", "marshal rabbitmq failed" and "write rabbitmq failed".
Error rabbitMQQueueRandName(std::string_view path, Config& cfg);

// Whether `running` is the name rabbitMQQueueRandName makes of the
// uncompleted name `configured` (its trailing underscores dropped, then
// "_<14 digits>_<2 digits>"): the queue the node took at start for a file
// that could not record it.
bool isQueueNameCompletion(std::string_view running, std::string_view configured);

// A random integer in [min, max); max itself when min >= max or min < 0.
int64_t randInt(int64_t min, int64_t max);

}  // namespace vantor::config
