"""End-to-end tests of `vantor -check`: the built binary checks configuration
files against a real SQLite database and the shared broker, reports every
problem on its own line, exits 0 or 1, and never changes the file or its
folder."""

import json
import os
import re
import subprocess
import unittest

from harness import BIN, Node, closed_port, need_broker, sql

PROBLEM = re.compile(r"^(config|database|broker|dnssec): ")


def run_check(node):
    """Runs the check on the node's file; returns (status, stdout lines, stderr)."""
    out = subprocess.run([BIN, "-check", "-conf", node.config], cwd=node.dir,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return out.returncode, out.stdout.splitlines(), out.stderr


def add_unserved_origin_rows(node):
    """Origin rows the node does not load: one of a deleted site, one of a site
    that does not exist."""
    sql(node.db, "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
                 "VALUES (4, 'gone.example', 1, 1700000000)")
    for row_id, site in ((401, 4), (402, 99)):
        sql(node.db, "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, "
                     "f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) "
                     "VALUES (?, ?, 'A', 'www', '192.0.2.9', 60, 2, 0, 0)", row_id, site)


def key_file(mode):
    """A setup that writes an Ed25519 key with `mode` into the node's folder and
    names it in DNSSEC.KeyFiles."""
    def setup(node):
        path = os.path.join(node.dir, "k.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path],
                       check=True, capture_output=True)
        os.chmod(path, mode)
        with open(node.config, "a") as f:
            f.write('dnssec:\n  keyFiles: "%s"\n' % path)
    return setup


FOLD_INDEXES = ("i_site_domain_lower", "i_dns_record_origin_name_lower",
                "i_t_dns_record_link_lower")


def drop_fold_indexes(node):
    """Drops the indexes on lower(column) that the change events' reads use."""
    for name in FOLD_INDEXES:
        sql(node.db, "DROP INDEX %s" % name)


class CheckTest(unittest.TestCase):
    @need_broker
    def test_cases(self):
        db_port = closed_port()
        broker_port = closed_port()
        cases = [
            # name, Node arguments, setup, status, lines expected (regular
            # expressions, each must match a line), texts that must not appear
            ("good file",
             dict(), add_unserved_origin_rows, 0,
             [r"^database ok: type=sqlite origin_records=20 sites=3 link_records=2 "
              r"disabled_sites=1$",
              r"^broker ok: connected to amqp://",
              r"^note: RabbitMQ\.QueueName \"e2e_\w+_\" is completed at the first start",
              r"^check ok: .*config\.yaml$"],
             ["change events scan"]),
            ("case-folding indexes missing: notes only",
             dict(), drop_fold_indexes, 0,
             [r"^database ok: ",
              r"^note: change events scan t_site: it has no index on lower\(f_domain\); add one "
              r"with CREATE INDEX i_site_domain_lower ON t_site \(lower\(f_domain\)\);$",
              r"^note: change events scan t_dns_record_origin: it has no index on "
              r"lower\(f_name\); add one with CREATE INDEX ",
              r"^note: change events scan t_dns_record_link: it has no index on "
              r"lower\(f_type\), lower\(f_name\), lower\(f_domain\); add one with CREATE INDEX ",
              r"^check ok: "],
             []),
            ("several bad keys at once",
             dict(level="loud", exchangeType="fan",
                  db_extra="  timeout: -3\n  port: x\n",
                  extra_config="rateLimit:\n  slip: -1\n"), None, 1,
             [r"^config: 'DB\.Timeout' must not be negative, got -3$",
              r"^config: 'DB\.Port' expects an integer, got \"x\"$",
              r"^config: 'RateLimit\.Slip' must not be negative, got -1$",
              r"^config: 'Log\.Level' \"loud\" names no level",
              r"^config: 'RabbitMQ\.ExchangeType' \"fan\" is not one of",
              r"^database skipped: ",
              r"^broker ok: ",
              r"^check failed: 5 problems in "],
             []),
            ("database unreachable",
             dict(dbType="mysql",
                  db_extra="  host: 127.0.0.1\n  port: %d\n  password: db-pw-s3cret\n" % db_port),
             None, 1,
             [r"^database: .*127\.0\.0\.1",
              r"^broker ok: ",
              r"^check failed: 1 problem in "],
             ["db-pw-s3cret"]),
            ("SQLite file missing, and not created",
             dict(dbName='"missing.db"'), None, 1,
             [r"^database: open \"missing\.db\": No such file or directory \(the node would "
              r"create an empty database there\)$",
              r"^check failed: 1 problem in "],
             []),
            ("a DNSSEC key that signs",
             dict(), key_file(0o600), 0,
             [r"^dnssec key ok: .*k\.pem \(csk, ED25519, tag \d+\)$", r"^check ok: "],
             ["PRIVATE KEY"]),
            ("a DNSSEC key others can read",
             dict(), key_file(0o644), 1,
             [r"^dnssec: dnssec key .*k\.pem: readable by others \(mode 0644\): chmod 600 it$",
              r"^check failed: 1 problem in "],
             ["PRIVATE KEY"]),
            ("broker unreachable",
             dict(amqp_url="amqp://vantor:mq-pw-s3cret@127.0.0.1:%d/" % broker_port), None, 1,
             [r"^database ok: ",
              r"^broker: amqp://vantor:xxxxx@127\.0\.0\.1:%d/: dial tcp " % broker_port,
              r"^check failed: 1 problem in "],
             ["mq-pw-s3cret"]),
        ]
        for name, kwargs, setup, want_status, want_lines, secrets in cases:
            with self.subTest(name):
                node = Node(**kwargs)
                try:
                    if setup:
                        setup(node)
                    with open(node.config, "rb") as f:
                        before = f.read()
                    files_before = sorted(os.listdir(node.dir))
                    status, lines, err = run_check(node)
                    report = "\n".join(lines) + "\nstderr:\n" + err
                    self.assertEqual(status, want_status, report)
                    for want in want_lines:
                        self.assertTrue(any(re.search(want, line) for line in lines),
                                        "no line matches %r\n%s" % (want, report))
                    # Every problem is a line of its own, counted in the summary.
                    problems = [line for line in lines if PROBLEM.match(line)]
                    if want_status == 0:
                        self.assertEqual(problems, [], report)
                    else:
                        self.assertRegex(lines[-1], r"^check failed: %d problems? in " % len(problems))
                    for secret in secrets:
                        self.assertNotIn(secret, report)
                    # The file and its folder are left exactly as they were:
                    # no completed queue name, no temporary file, no new
                    # database file.
                    with open(node.config, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(sorted(os.listdir(node.dir)), files_before)
                finally:
                    node.cleanup()

    @need_broker
    def test_node_warns_of_missing_fold_indexes(self):
        """After its initial load the node names each table whose case-folding
        index is missing, and serves as usual."""
        for drop, want in ((False, []),
                           (True, ["t_site", "t_dns_record_origin", "t_dns_record_link"])):
            with self.subTest(dropped=drop):
                node = Node()
                try:
                    if drop:
                        drop_fold_indexes(node)
                    node.start()
                    lines = [line for line in node.stdout().splitlines()
                             if "event reads scan the table: add an index" in line]
                    self.assertEqual(len(lines), len(want), node.stdout())
                    fields = [json.loads(line.split("\t")[-1]) for line in lines]
                    self.assertEqual([f["table"] for f in fields], want)
                    for f in fields:
                        self.assertRegex(f["create"], r"^CREATE INDEX \w+ ON %s \(lower\("
                                         % f["table"])
                    self.assertTrue(node.answers("www.example.com.", "A"))
                finally:
                    node.cleanup()


if __name__ == "__main__":
    unittest.main()
