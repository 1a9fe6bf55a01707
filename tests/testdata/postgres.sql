-- Tables the node reads, as the control plane creates them (PostgreSQL).
CREATE TABLE t_site (
  f_id int8 PRIMARY KEY,
  f_assigned_domain_cname varchar(255) NOT NULL DEFAULT '',
  f_domain varchar(255) NOT NULL,
  f_is_admin_disable int2 NOT NULL DEFAULT 1,
  f_created_at int8 NOT NULL DEFAULT 0,
  f_updated_at int8 NOT NULL DEFAULT 0,
  f_deleted_at int8
);
COMMENT ON COLUMN t_site.f_assigned_domain_cname IS '分配域名cname';
COMMENT ON COLUMN t_site.f_domain IS '站点域名';
COMMENT ON COLUMN t_site.f_is_admin_disable IS '1启用 2禁用';
COMMENT ON COLUMN t_site.f_created_at IS '创建时间';
COMMENT ON COLUMN t_site.f_updated_at IS '更新时间';
COMMENT ON COLUMN t_site.f_deleted_at IS '删除时间';
CREATE INDEX i_site_domain ON t_site (f_domain);
CREATE INDEX i_site_deleted_at ON t_site (f_deleted_at);
-- Change events read a record set in any letter case, through lower(column).
CREATE INDEX i_site_domain_lower ON t_site (lower(f_domain));

CREATE TABLE t_dns_record_origin (
  f_id int8 PRIMARY KEY,
  f_site_id int8 NOT NULL,
  f_type varchar(16) NOT NULL,
  f_name varchar(255) NOT NULL,
  f_content varchar(4096) NOT NULL,
  f_ttl int4 NOT NULL,
  f_is_proxy int2 NOT NULL,
  f_priority int4 NOT NULL,
  f_created_at int8 NOT NULL DEFAULT 0,
  f_updated_at int8 NOT NULL DEFAULT 0,
  f_deleted_at int8
);
CREATE INDEX i_dns_record_origin_type ON t_dns_record_origin (f_type);
CREATE INDEX i_dns_record_origin_name ON t_dns_record_origin (f_name);
CREATE INDEX i_dns_record_origin_deleted_at ON t_dns_record_origin (f_deleted_at);
CREATE INDEX i_dns_record_origin_name_lower ON t_dns_record_origin (lower(f_name), f_site_id);

CREATE TABLE t_dns_record_link (
  f_id int8 PRIMARY KEY,
  f_type varchar(16) NOT NULL,
  f_name varchar(255) NOT NULL,
  f_domain varchar(255) NOT NULL,
  f_content varchar(4096) NOT NULL,
  f_ttl int2 NOT NULL,
  f_created_at int8 NOT NULL DEFAULT 0,
  f_updated_at int8 NOT NULL DEFAULT 0,
  f_deleted_at int8
);
CREATE INDEX i_t_dns_record_link_f_domain_f_name_f_type ON t_dns_record_link (f_type, f_name, f_domain);
CREATE INDEX i_t_dns_record_link_lower ON t_dns_record_link (lower(f_type), lower(f_name), lower(f_domain));
