// Opens the node's database from its configuration.
#pragma once

#include <memory>

#include "app/config/config.h"
#include "common/db/db.h"

namespace vantor::database {

// Copies the configuration's DB section into a DBConfig (NotPrintSql stays
// false) and opens it (db::NewDB): the handle, or the back end's error. With
// `lazy` nothing connects yet (DBConfig::Lazy).
Result<std::shared_ptr<db::DB>> New(const config::Database& conf, bool lazy = false);

}  // namespace vantor::database
