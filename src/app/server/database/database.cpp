#include "app/server/database/database.h"

namespace vantor::database {

Result<std::shared_ptr<db::DB>> New(const config::Database& conf, bool lazy) {
  db::DBConfig c;
  c.DbType = conf.DBType;
  c.Host = conf.Host;
  c.Port = conf.Port;
  c.User = conf.User;
  c.Password = conf.Password;
  c.DbName = conf.DBName;
  c.SslMode = conf.SSLMode;
  c.CaFile = conf.CAFile;
  c.LogLevel = conf.LogLevel;
  c.MaxIdleConns = conf.MaxIdleConns;
  c.MaxOpenConns = conf.MaxOpenConns;
  c.ConnMaxLifetime = conf.ConnMaxLifetime;
  c.Timeout = conf.Timeout;
  c.Lazy = lazy;
  return db::NewDB(c);
}

}  // namespace vantor::database
