// Opens the node's database from its configuration.
#pragma once

#include <memory>

#include "app/config/config.h"
#include "common/db/db.h"

namespace vantor::database {

// Copies the configuration's DB section into a DBConfig (NotPrintSql stays
// false), runs Init and returns the handle. Ends the process with the error's
// text on standard error and status 1 when the database cannot be opened.
std::shared_ptr<db::DB> New(const config::Config& conf);

}  // namespace vantor::database
