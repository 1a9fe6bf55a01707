#!/usr/bin/env bash
# Regenerates the seed corpus in fuzz/corpus/: real queries written by dig and
# kdig (with and without EDNS, DNSSEC-OK, cookies, client subnet, NSID,
# padding), and the replies ldns-testns gives them from fuzz/testns.data,
# recorded by a small UDP relay. Needs dnsutils, knot-dnsutils, ldnsutils.
set -euo pipefail
cd "$(dirname "$0")"
OUT=$PWD/corpus
WORK=$(mktemp -d)
SERVER_PORT=${SERVER_PORT:-53531}
RELAY_PORT=${RELAY_PORT:-53532}
ldns-testns -p "$SERVER_PORT" testns.data > "$WORK/testns.log" 2>&1 &
SERVER=$!
/usr/bin/python3 - "$RELAY_PORT" "$SERVER_PORT" "$WORK" <<'PY' &
import hashlib, os, socket, sys
relay_port, server_port, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", relay_port))
up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
up.settimeout(2)
def save(kind, data):
    name = kind + "-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)
while True:
    q, peer = s.recvfrom(65535)
    save("query", q)
    up.sendto(q, ("127.0.0.1", server_port))
    try:
        r, _ = up.recvfrom(65535)
    except socket.timeout:
        continue
    save("reply", r)
    s.sendto(r, peer)
PY
RELAY=$!
trap 'kill $SERVER $RELAY 2>/dev/null; rm -rf "$WORK"' EXIT
sleep 1

queries=(
  "www.example.com A" "web.example.com AAAA" "example.com MX" "example.com NS"
  "example.com SOA" "example.com TXT" "_sip._udp.example.com SRV" "example.com CAA"
  "1.2.0.192.in-addr.arpa PTR" "missing.example.com A" "other.example.org A"
)
for q in "${queries[@]}"; do
  set -- $q
  dig -p "$RELAY_PORT" @127.0.0.1 "$1" "$2" +tries=1 +time=2 >/dev/null || true
done
dig -p "$RELAY_PORT" @127.0.0.1 www.example.com A +noedns +tries=1 +time=2 >/dev/null || true
dig -p "$RELAY_PORT" @127.0.0.1 WwW.ExAmPlE.cOm A +dnssec +nocookie +tries=1 +time=2 >/dev/null || true
dig -p "$RELAY_PORT" @127.0.0.1 example.com ANY +nsid +subnet=192.0.2.0/24 +tries=1 +time=2 >/dev/null || true
kdig -p "$RELAY_PORT" @127.0.0.1 www.example.com A +padding=128 +nsid +retry=0 +time=2 >/dev/null || true
kdig -p "$RELAY_PORT" @127.0.0.1 example.com TXT +dnssec +subnet=2001:db8::/48 +retry=0 +time=2 >/dev/null || true
sleep 1
mkdir -p "$OUT"
cp "$WORK"/query-* "$WORK"/reply-* "$OUT"/
ls "$OUT" | wc -l
