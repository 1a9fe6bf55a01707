-- Tables the node reads, as the control plane creates them (MySQL/MariaDB).
CREATE TABLE t_site (
  f_id BIGINT NOT NULL PRIMARY KEY,
  f_assigned_domain_cname VARCHAR(255) NOT NULL DEFAULT '' COMMENT '分配域名cname',
  f_domain VARCHAR(255) NOT NULL COMMENT '站点域名',
  f_is_admin_disable SMALLINT NOT NULL DEFAULT 1 COMMENT '1启用 2禁用',
  f_created_at BIGINT NOT NULL DEFAULT 0 COMMENT '创建时间',
  f_updated_at BIGINT NOT NULL DEFAULT 0 COMMENT '更新时间',
  f_deleted_at BIGINT NULL COMMENT '删除时间',
  INDEX i_site_domain (f_domain),
  INDEX i_site_deleted_at (f_deleted_at)
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE t_dns_record_origin (
  f_id BIGINT NOT NULL PRIMARY KEY,
  f_site_id BIGINT NOT NULL,
  f_type VARCHAR(16) NOT NULL,
  f_name VARCHAR(255) NOT NULL,
  f_content VARCHAR(4096) NOT NULL,
  f_ttl INT NOT NULL,
  f_is_proxy SMALLINT NOT NULL,
  f_priority INT NOT NULL,
  f_created_at BIGINT NOT NULL DEFAULT 0,
  f_updated_at BIGINT NOT NULL DEFAULT 0,
  f_deleted_at BIGINT NULL,
  INDEX i_dns_record_origin_type (f_type),
  INDEX i_dns_record_origin_name (f_name),
  INDEX i_dns_record_origin_deleted_at (f_deleted_at)
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE t_dns_record_link (
  f_id BIGINT NOT NULL PRIMARY KEY,
  f_type VARCHAR(16) NOT NULL,
  f_name VARCHAR(255) NOT NULL,
  f_domain VARCHAR(255) NOT NULL,
  f_content VARCHAR(4096) NOT NULL,
  f_ttl SMALLINT NOT NULL,
  f_created_at BIGINT NOT NULL DEFAULT 0,
  f_updated_at BIGINT NOT NULL DEFAULT 0,
  f_deleted_at BIGINT NULL,
  INDEX i_t_dns_record_link_f_domain_f_name_f_type (f_type, f_name, f_domain)
) DEFAULT CHARSET = utf8mb4;
