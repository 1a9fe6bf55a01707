// The configuration check, `vantor -check [-conf FILE]`: reads the file the
// way the node does, reports every problem at once, connects to the database
// and counts the rows the node would load, connects to the broker, and exits.
//
// The report goes to standard output, one line each:
//
//   config: <problem>           a key or value the node would refuse or ignore
//   database: <problem>         the database cannot be opened or read, or one row
//                               the node would skip: "bad row: table=... id=...
//                               column=... reason=... (the node skips this row)"
//   broker: <problem>           the broker cannot be reached or refuses the login
//   database ok: type=... origin_records=... sites=... link_records=... disabled_sites=...
//   database read: <the same counts> bad_rows=<n>   when bad rows were listed above
//   broker ok: connected to amqp://user:xxxxx@host:port/vhost
//   <stage> skipped: <why>      a stage not run because of a problem above
//   note: <text>                what the node will do that the operator should know
//   check ok: <file>            or  check failed: <n> problem(s) in <file>
//
// so `grep -E '^(config|database|broker):'` lists the problems. The database
// and AMQP clients may add lines of their own on standard error. Neither the
// database password nor the password in the AMQP URL is ever written.
//
// The check changes nothing: the file is never written (the queue name is not
// completed), no listener is bound, no cache is built (rows are read a page
// at a time and counted), the snapshot file is not touched, and on the broker
// nothing is declared or consumed. Exception: the SQLite driver creates a
// missing database file, so a missing file is reported and not opened.
//
// Thread-safety: Run is called once, from the starting thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"

namespace vantor::check {

// The stage that a problem stops from running, if any.
enum class Blocks { kNothing, kDatabase, kBroker };

// One problem of the configuration stage.
struct Problem {
  std::string text;  // "'DB.Port' expects an integer, got \"abc\""
  Blocks blocks = Blocks::kNothing;
};

// The configuration stage on the file text `text`: the errors of every key
// whose value cannot be converted, then every problem config::Validate finds
// in the values that could be (the node would refuse them at start or
// silently replace them: an empty App.Addr, an unknown DB.DBType or
// Log.Level, an unparsable RabbitMQ.Url, ...), then a queue name the file
// cannot record, in that order. `cfg` receives
// what could be read; `notes` what the operator should know about a good
// file. Errors: a text that is not a YAML mapping.
Result<std::vector<Problem>> CheckConfig(std::string_view text, config::Config& cfg,
                                         std::vector<std::string>& notes);

// Runs the whole check of the file at `path`, writing the report to the file
// descriptor `fd`. Returns the exit status: 0 when nothing failed, else 1.
int Run(std::string_view path, int fd);

// `vantor -ds DOMAIN`: reads DNSSEC.KeyFiles from the file at `path` (as the
// check reads it: nothing is written back) and writes the DS records of
// `domain` for its csk and ksk keys to `fd`, one per line
// ("example.com. IN DS 12345 13 2 <hex>"). A problem goes to standard error.
// Returns the exit status: 0, or 1 when the keys cannot be read.
int PrintDS(std::string_view path, std::string_view domain, int fd);

}  // namespace vantor::check
