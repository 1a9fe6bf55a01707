-- Demo records for ./scripts/run.sh (SQLite, on top of tests/testdata/sqlite.sql).
-- Live rows have f_deleted_at = 0; origin rows are served when f_is_proxy = 2.
-- Sites: f_is_admin_disable 1 = enabled, 2 = disabled.
INSERT INTO t_site (f_id, f_assigned_domain_cname, f_domain, f_is_admin_disable, f_deleted_at) VALUES
  (1, 'example-com.cdn.test', 'example.com', 1, 0),
  (2, 'example-net.cdn.test', 'example.net', 1, 0),
  (3, 'example-org.cdn.test', 'example.org', 2, 0);  -- disabled: its names are refused

INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) VALUES
  -- example.com: one record of every served type
  (101, 1, 'A',     '@',        '192.0.2.10', 300, 2, 0, 0),
  (102, 1, 'A',     'www',      '192.0.2.1', 60, 2, 0, 0),   -- round robin of three
  (103, 1, 'A',     'www',      '192.0.2.2', 60, 2, 0, 0),
  (104, 1, 'A',     'www',      '192.0.2.3', 60, 2, 0, 0),
  (105, 1, 'AAAA',  '@',        '2001:db8::10', 300, 2, 0, 0),
  (106, 1, 'AAAA',  'www',      '2001:db8::1', 300, 2, 0, 0),
  (107, 1, 'MX',    '@',        'mail.example.com', 300, 2, 10, 0),
  (108, 1, 'A',     'mail',     '192.0.2.25', 300, 2, 0, 0),
  (109, 1, 'NS',    '@',        'ns1.example.com.', 3600, 2, 0, 0),
  (110, 1, 'NS',    '@',        'ns2.example.com.', 3600, 2, 0, 0),
  (111, 1, 'TXT',   '@',        'v=spf1 -all', 300, 2, 0, 0),
  (112, 1, 'SRV',   '_sip._tcp', '10 60 5060 sip.example.com.', 300, 2, 0, 0),
  (113, 1, 'CAA',   '@',        '0 issue "ca.example.net"', 300, 2, 0, 0),
  (114, 1, 'SOA',   '@',        'ns1.example.com.,hostmaster.example.com.', 3600, 2, 0, 0),
  (115, 1, 'A',     '*',        '192.0.2.99', 120, 2, 0, 0),   -- wildcard
  (116, 1, 'CNAME', 'blog',     'www.example.com', 300, 2, 0, 0),
  (117, 1, 'CNAME', 'alias',    'blog.example.com', 300, 2, 0, 0),  -- alias -> blog -> www
  (118, 1, 'A',     'hidden',   '192.0.2.50', 300, 1, 0, 0),  -- not proxied by the node: not served
  (119, 1, 'A',     'old',      '192.0.2.51', 300, 2, 0, 1700000000),  -- deleted
  -- example.net
  (201, 2, 'A',     '@',        '198.51.100.1', 300, 2, 0, 0),
  (202, 2, 'A',     'shop',     '198.51.100.7', 300, 2, 0, 0),
  -- example.org (disabled site)
  (301, 3, 'A',     'www',      '203.0.113.5', 300, 2, 0, 0);

-- Link records carry their own domain.
INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, f_deleted_at) VALUES
  (1, 'A',     'edge',   'example.com', '192.0.2.200', 60, 0),
  (2, 'CNAME', 'static', 'example.net', 'edge.example.com', 60, 0);
