// Reloading the configuration file while the node runs (SIGHUP).
//
// The file is read as `vantor -check` reads it: the queue name is not
// completed and nothing is written back. Five keys take effect at once:
// Log.Level, DB.LogLevel, RateLimit.ResponsesPerSecond, RateLimit.Slip and
// App.MaxShrinkPercent. Every other key whose value differs from the one the
// node runs with is named in one warn line, "config change needs a restart"
// (names only, never values: DB.Password and RabbitMQ.Url hold secrets); the
// node keeps running with the old value. A file that cannot be read or holds
// a bad value (one the loader cannot convert, or a level that names no level)
// changes nothing: one error line, "reload config failed", with the reason.
// After a reload an info line, "config reloaded", names the keys that changed
// and shows the values in force.
//
// Thread-safety: a Reloader is used from one thread (the one that waits for
// signals).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "library/error/error.h"

namespace vantor::config {

// How two configurations differ, key by key ("DB.Port"), in the order of the
// Config record.
struct ReloadDiff {
  std::vector<std::string> applied;      // keys a reload applies at once
  std::vector<std::string> needRestart;  // keys that take effect only at a restart
};

// The keys whose values differ between the configuration the node runs with
// and the one read from the file. A queue name that the node completed at
// start counts as unchanged when the file still holds it uncompleted.
ReloadDiff DiffConfig(const Config& running, const Config& next);

// Reads the file at `path` for a reload: ReadConfigFile and Unmarshal, then
// the keys that would take effect at once must pass Validate (the levels
// must name a level). Errors: those
// of ReadConfigFile and Unmarshal ("read config failed...", "unmarshal config
// failed..." naming the key), "'Log.Level' \"loud\" names no level ..." and
// "'DB.LogLevel' ... names no level ...".
Result<Config> ReadForReload(std::string_view path);

class Reloader {
 public:
  // Hands the live keys' new values to the running parts (the statement
  // log, the rate limiter, the shrink guard, the access line). The process
  // log's level is set by the Reloader itself.
  using Apply = std::function<void(const Config& cfg)>;

  Reloader(std::string path, Config running, Apply apply)
      : path_(std::move(path)), running_(std::move(running)), apply_(std::move(apply)) {}

  // Reads the file again and applies what it can (see the top of this file).
  // Returns the error that left everything as it was, or nothing.
  Error Reload();

  // The configuration in force: the one the node was built with, with the
  // live keys as last applied.
  const Config& Running() const { return running_; }

 private:
  const std::string path_;
  Config running_;
  const Apply apply_;
};

}  // namespace vantor::config
