#include "app/server/database/database.h"

namespace vantor::database {

Result<std::shared_ptr<db::DB>> New(const config::Config& conf, bool lazy) {
  db::DBConfig c;
  c.DbType = conf.DB.DBType;
  c.Host = conf.DB.Host;
  c.Port = conf.DB.Port;
  c.User = conf.DB.User;
  c.Password = conf.DB.Password;
  c.DbName = conf.DB.DBName;
  c.SslMode = conf.DB.SSLMode;
  c.CaFile = conf.DB.CAFile;
  c.LogLevel = conf.DB.LogLevel;
  c.MaxIdleConns = conf.DB.MaxIdleConns;
  c.MaxOpenConns = conf.DB.MaxOpenConns;
  c.ConnMaxLifetime = conf.DB.ConnMaxLifetime;
  c.Timeout = conf.DB.Timeout;
  c.Lazy = lazy;
  return db::NewDB(c);
}

}  // namespace vantor::database
