// Readers of the three tables and their filters.
//
// A filter is an ordered list of query steps; each operation appends one step
// and returns the same filter, so calls chain:
//
//   dao::NewOriginFilter().IDgt(last).Proxy(2).Order("f_id asc").Limit(300).WithSite()
//
// Conditions are joined with AND in the order of their steps, followed by the
// soft-deletion condition of the table (f_deleted_at = 0). Every value is a
// bound parameter. A filter is built for one query and not shared.
//
// Thread-safety: readers are safe for concurrent use (they hold only the
// shared handle); filters and result lists belong to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/server/model/model.h"
#include "common/db/db.h"
#include "library/error/error.h"

namespace vantor::dao {

using snowflake::SFID;

// One step of a filter, applied in order when the query is built.
struct Step {
  enum class Kind : uint8_t {
    kIDgt,        // "f_id > ?"
    kOrder,       // ORDER BY <text>, unchanged
    kLimit,       // a row limit
    kType,        // f_type = ?
    kName,        // f_name = ?
    kDomain,      // f_domain = ? (link)
    kProxy,       // f_is_proxy = ? (origin)
    kWithSite,    // preload of the live sites (origin)
    kJoinSite,    // left join of the live site as "Site" (origin)
    kSiteDomain,  // Site.f_domain = ? (origin, with kJoinSite)
  };
  Kind kind;
  int64_t num = 0;
  std::string text;
};

class OriginFilter {
 public:
  OriginFilter& IDgt(SFID id);
  OriginFilter& Order(std::string order);
  OriginFilter& Limit(int limit);
  OriginFilter& Type(std::string type);
  OriginFilter& Name(std::string name);
  OriginFilter& Proxy(model::ProxyStatus proxy);
  OriginFilter& WithSite();
  OriginFilter& JoinSite();
  OriginFilter& SiteDomain(std::string domain);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  OriginFilter& addScopes(Step step);
  std::vector<Step> steps_;
};

class LinkFilter {
 public:
  LinkFilter& IDgt(SFID id);
  LinkFilter& Order(std::string order);
  LinkFilter& Limit(int limit);
  LinkFilter& Type(std::string type);
  LinkFilter& Name(std::string name);
  LinkFilter& Domain(std::string domain);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  LinkFilter& addScopes(Step step);
  std::vector<Step> steps_;
};

OriginFilter NewOriginFilter();
LinkFilter NewLinkFilter();

class DNSRecordOriginDao {
 public:
  virtual ~DNSRecordOriginDao() = default;
  // Errors: "DNSRecordOrigin Find failed, " + the cause.
  virtual Result<std::vector<model::DNSRecordOrigin>> List(const OriginFilter& filter) = 0;
};

class DNSRecordLinkDao {
 public:
  virtual ~DNSRecordLinkDao() = default;
  // Errors: "DNSRecordLink Find failed, " + the cause.
  virtual Result<std::vector<model::DNSRecordLink>> List(const LinkFilter& filter) = 0;
};

class SiteDao {
 public:
  virtual ~SiteDao() = default;
  // Live disabled sites (f_is_admin_disable = 2) with f_id > id, lowest id
  // first, at most `limit`. Errors: "find disable site: " + the cause.
  virtual Result<std::vector<model::Site>> DisableList(SFID id, int limit) = 0;
};

std::unique_ptr<DNSRecordOriginDao> NewOriginDao(std::shared_ptr<db::DB> db);
std::unique_ptr<DNSRecordLinkDao> NewLinkDao(std::shared_ptr<db::DB> db);
std::unique_ptr<SiteDao> NewSiteDao(std::shared_ptr<db::DB> db);

}  // namespace vantor::dao
