-- Tables the node reads, as the control plane creates them (SQLite).
CREATE TABLE t_site (
  f_id INTEGER PRIMARY KEY,
  f_assigned_domain_cname VARCHAR(255) NOT NULL DEFAULT '',
  f_domain VARCHAR(255) NOT NULL,
  f_is_admin_disable SMALLINT NOT NULL DEFAULT 1,
  f_created_at BIGINT NOT NULL DEFAULT 0,
  f_updated_at BIGINT NOT NULL DEFAULT 0,
  f_deleted_at BIGINT
);
CREATE INDEX i_site_domain ON t_site (f_domain);
CREATE INDEX i_site_deleted_at ON t_site (f_deleted_at);
-- Change events read a record set in any letter case, through lower(column).
CREATE INDEX i_site_domain_lower ON t_site (lower(f_domain));

CREATE TABLE t_dns_record_origin (
  f_id INTEGER PRIMARY KEY,
  f_site_id BIGINT NOT NULL,
  f_type VARCHAR(16) NOT NULL,
  f_name VARCHAR(255) NOT NULL,
  f_content VARCHAR(4096) NOT NULL,
  f_ttl INTEGER NOT NULL,
  f_is_proxy SMALLINT NOT NULL,
  f_priority INTEGER NOT NULL,
  f_created_at BIGINT NOT NULL DEFAULT 0,
  f_updated_at BIGINT NOT NULL DEFAULT 0,
  f_deleted_at BIGINT
);
CREATE INDEX i_dns_record_origin_type ON t_dns_record_origin (f_type);
CREATE INDEX i_dns_record_origin_name ON t_dns_record_origin (f_name);
CREATE INDEX i_dns_record_origin_deleted_at ON t_dns_record_origin (f_deleted_at);
CREATE INDEX i_dns_record_origin_name_lower ON t_dns_record_origin (lower(f_name), f_site_id);

CREATE TABLE t_dns_record_link (
  f_id INTEGER PRIMARY KEY,
  f_type VARCHAR(16) NOT NULL,
  f_name VARCHAR(255) NOT NULL,
  f_domain VARCHAR(255) NOT NULL,
  f_content VARCHAR(4096) NOT NULL,
  f_ttl SMALLINT NOT NULL,
  f_created_at BIGINT NOT NULL DEFAULT 0,
  f_updated_at BIGINT NOT NULL DEFAULT 0,
  f_deleted_at BIGINT
);
CREATE INDEX i_t_dns_record_link_f_domain_f_name_f_type ON t_dns_record_link (f_type, f_name, f_domain);
CREATE INDEX i_t_dns_record_link_lower ON t_dns_record_link (lower(f_type), lower(f_name), lower(f_domain));
