// The configuration record, filled once from the YAML file named on the command
// line and handed to every component by value.
//
// Thread-safety: filled by Load on the starting thread before any other thread
// exists; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace vantor::config {

struct App {
  std::string Addr;  // host:port both listeners bind; empty host = all addresses
};

struct Log {
  std::string Level;  // debug, info, warn, error, dpanic, panic, fatal (any case)
};

struct Database {
  std::string DBType;  // "mysql", "postgres" or "sqlite"
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;  // for SQLite the database file
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
  int64_t ConnMaxLifetime = 0;  // seconds
  std::string SSLMode;
  std::string LogLevel;  // statement log: info, error, silent; anything else warn
};

struct RabbitMQ {
  std::string Url;
  std::string QueueName;
  std::string ExchangeName;
  std::string ExchangeType;
  std::string ConsumerTag;
};

struct Report {
  std::string Host;  // host[:port] of the query-log collector; empty = no upload
};

struct Record {
  std::string SOA;  // mailbox prefix of the built-in SOA answer; empty = off
};

struct Config {
  config::App App;
  config::Log Log;
  config::Database DB;
  config::RabbitMQ RabbitMQ;
  config::Report Report;
  config::Record Record;
  int64_t ReCacheInterval = 0;  // seconds; 0 turns rebuilding off
};

}  // namespace vantor::config
