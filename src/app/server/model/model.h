// Row types of the three tables the node reads. Every table has the
// soft-deletion column f_deleted_at: a row is live when it is 0; NULL or any
// other value makes the row invisible to every query of the node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/snowflake/snowflake.h"

namespace vantor::model {

using snowflake::SFID;

// 1 = enabled, 2 = disabled.
using SiteStatus = int8_t;
inline constexpr SiteStatus SiteStatusEnable = 1;
inline constexpr SiteStatus SiteStatusDisable = 2;

// Compared with f_is_proxy; the node serves origin rows whose value is 2.
using ProxyStatus = int32_t;

// t_site: one row per site.
struct Site {
  SFID ID;
  std::string AssignedDomainCname;
  std::string Domain;
  SiteStatus IsAdminDisable = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  uint64_t DeletedAt = 0;

  static constexpr std::string_view TableName() { return "t_site"; }
};

// t_dns_record_origin: records that belong to a site through f_site_id.
struct DNSRecordOrigin {
  SFID ID;
  SFID SiteID;
  std::string Type;
  std::string Name;
  std::string Content;
  int32_t TTL = 0;
  int32_t IsProxy = 0;
  int32_t Priority = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  uint64_t DeletedAt = 0;
  // The row's site; filled only by a preload or a join, all zero otherwise and
  // when no live site matches.
  model::Site Site;

  static constexpr std::string_view TableName() { return "t_dns_record_origin"; }
};

// t_dns_record_link: records that carry their own domain.
struct DNSRecordLink {
  SFID ID;
  std::string Type;
  std::string Name;
  std::string Domain;
  std::string Content;
  int16_t TTL = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  uint64_t DeletedAt = 0;

  static constexpr std::string_view TableName() { return "t_dns_record_link"; }
};

}  // namespace vantor::model
