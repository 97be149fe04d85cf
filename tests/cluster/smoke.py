#!/usr/bin/env python3
"""A short, bounded load through the local cluster's HAProxy.

Every simulated talent is a caller of its own: its own loopback source
address (the whole of 127.0.0.0/8 is this machine), the URIs the
mini-program sends, and its identical guarded requests spaced as the
mini-program spaces them. A talent logs in on one instance and goes on on
the other (the session and the login token live in Redis, shared by both);
guarded writes land on both instances, a repeat of one within the second is
refused by the other instance (the duplicate mark is shared too), while
another talent's identical request in that second goes through (HAProxy
names each caller to the instances); every Galera node then holds exactly
the rows the answers acknowledged.

Run by `scripts/test.sh --cluster` against a cluster that
`scripts/cluster.sh start` brought up; TALENT_CLUSTER_URL names HAProxy.
"""
import http.client as httpclient
import json
import os
import subprocess
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLUSTER = os.path.join(ROOT, "scripts", "cluster.sh")
URL = os.environ.get("TALENT_CLUSTER_URL", "")
NODES = (1, 2, 3)
TIMEOUT_S = 10

LOGIN = "/vorsee/c/p/login"
IS_LOGIN = "/vorsee/c/t/g/is-login"
ADD_ADDRESS = "/vorsee/c/t/p/add-talent-address"
LIST_ADDRESSES = "/vorsee/c/t/g/get-talent-address"
TOO_FREQUENT = {"code": 500, "msg": "操作过于频繁"}
# The duplicate guard's routes, and how far apart one talent sends the same
# one: the guard refuses a repeat within a second, so the mini-program never
# repeats one sooner.
GUARDED = "/vorsee/c/t/"
PACE_S = 1.1

_addresses = iter(f"127.0.0.{k}" for k in range(2, 50))


def next_address():
    """A loopback source address of its own for one simulated talent
    (127.0.0.2-49; 127.0.0.50 and up are left to other tests)."""
    try:
        return next(_addresses)
    except StopIteration:
        raise RuntimeError("out of talent source addresses (127.0.0.2-49)") from None


def device_address(k):
    """The k-th of the addresses (127.0.2.1 on) one talent's concurrent
    requests come from in the races: the same session from several devices or
    networks, each a caller of its own to the duplicate guard."""
    return f"127.0.2.{k + 1}"

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok     {what}")
    else:
        failed += 1
        print(f"FAILED {what}{': ' + detail if detail else ''}")
    return ok


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self.served_by = headers.get("X-Served-By", "")

    def json(self):
        # is-login prefixes its envelope with a line of text.
        text = self.body[self.body.find("{"):] if "{" in self.body else self.body
        try:
            return json.loads(text)
        except ValueError:
            return None


def http(method, target, body=None, headers=None, base=None, source="127.0.0.1"):
    """One request on a connection of its own from the loopback address
    `source`."""
    data = json.dumps(body).encode() if body is not None else None
    sent = dict(headers or {})
    if data is not None:
        sent["Content-Type"] = "application/json"
    where = urllib.parse.urlsplit(base or URL)
    conn = httpclient.HTTPConnection(where.hostname, where.port, timeout=TIMEOUT_S,
                                     source_address=(source, 0))
    try:
        conn.request(method, target, body=data, headers=sent)
        r = conn.getresponse()
        return Reply(r.status, r.headers, r.read().decode("utf-8", "replace"))
    except (OSError, httpclient.HTTPException) as e:  # refused, reset or timed out
        return Reply(0, {}, f"no answer: {e}")
    finally:
        conn.close()


class Talent:
    """One talent's mini-program: its own source address and session."""

    def __init__(self, code):
        self.code = code
        self.address = next_address()
        self.last = {}  # guarded target -> when its last answer came
        r = http("POST", LOGIN, {"code": code, "nickname": "smoke", "avatar": "https://a/b.png",
                                 "gender": 1}, source=self.address)
        j = r.json() or {}
        cookie = r.headers.get("Set-Cookie", "")
        if not check(r.status == 200 and j.get("code") == 0 and cookie.startswith("session="),
                     f"login through HAProxy (served by {r.served_by})", r.body[:200]):
            raise SystemExit(finish())
        self.token = j["data"]["token"]
        self.session = cookie.split(";", 1)[0]
        self.login_served_by = r.served_by

    def headers(self):
        return {"Token": self.token, "Cookie": self.session}

    def request(self, method, target, body=None, headers=None, paced=True):
        """From the talent's address; `paced` waits until a second and a bit
        has passed since the answer to the same guarded request, as the
        mini-program does. Unpaced, a repeat within the second is the
        guard's to refuse."""
        if paced:
            self.pace(target)
        r = http(method, target, body, headers=self.headers() if headers is None else headers,
                 source=self.address)
        self.last[target] = time.monotonic()
        return r

    def pace(self, target):
        if target.startswith(GUARDED):
            wait = self.last.get(target, float("-inf")) + PACE_S - time.monotonic()
            if wait > 0:
                time.sleep(wait)

    def get(self, target, paced=True):
        return self.request("GET", target, paced=paced)

    def post(self, target, body, paced=True):
        return self.request("POST", target, body, paced=paced)


def envelope(r):
    j = r.json() or {}
    return {"code": j.get("code"), "msg": j.get("msg")}


def node_rows(node, openid):
    # wsrep_sync_wait: the read waits until the node has applied everything
    # committed in the cluster before it.
    sql = ("SET SESSION wsrep_sync_wait = 1; "
           "SELECT a.phone_number FROM vorsee_talent_delivery_address a "
           "JOIN vorsee_talent_info t ON t.id = a.talent_id "
           f"WHERE t.talent_wx_openid = '{openid}' ORDER BY a.phone_number")
    out = subprocess.run([CLUSTER, "sql", str(node), "--batch", "--skip-column-names", "-e", sql],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        return None, out.stderr.strip()
    return out.stdout.split(), ""


def finish(label="smoke"):
    print(f"{label}: {passed} passed, {failed} failed")
    return 1 if failed else 0


def address_body(phone, where):
    return {"region_code": 110101, "detail_addr": f"Cluster street {where}",
            "phone_number": phone, "receiver_name": "Smoke", "default_tag": 0}


def main():
    if not URL.startswith("http://127.0.0.1:"):
        print("TALENT_CLUSTER_URL must name the cluster's HAProxy on 127.0.0.1", file=sys.stderr)
        return 2
    code = f"cluster-smoke-{os.getpid()}-{int(time.time())}"
    talent = Talent(code)
    served = {talent.login_served_by}

    # The request after the login, on the other instance. Round robin alternates,
    # but a health check or another client may shift it: a few tries, each of
    # which must find the session wherever it lands.
    other = None
    for _ in range(4):
        r = talent.get(IS_LOGIN)
        served.add(r.served_by)
        if not check(r.status == 200 and envelope(r)["code"] == 0,
                     f"login token accepted (served by {r.served_by})", r.body[:200]):
            return finish()
        if r.served_by != talent.login_served_by:
            other = r.served_by
            break
    check(other is not None,
          f"request after the login answered by the other instance ({talent.login_served_by} -> {other})")

    written = []
    for k in range(3):
        phone = f"1390000{os.getpid() % 1000:03d}{k}"
        r = talent.post(ADD_ADDRESS, address_body(phone, k))
        served.add(r.served_by)
        if check(envelope(r) == {"code": 0, "msg": "success"},
                 f"guarded write {k + 1} (served by {r.served_by})", r.body[:200]):
            written.append(phone)

    # One URI twice: the second, on the next instance, finds the first's mark.
    phone = f"1390001{os.getpid() % 1000:03d}9"
    first = talent.post(ADD_ADDRESS, address_body(phone, "dup"))
    again = talent.post(ADD_ADDRESS, address_body(phone, "dup"), paced=False)
    if check(envelope(first) == {"code": 0, "msg": "success"},
             f"guarded write (served by {first.served_by})", first.body[:200]):
        written.append(phone)
    check(envelope(again) == TOO_FREQUENT,
          f"its repeat within the second refused by {again.served_by} "
          f"(first on {first.served_by})", again.body[:200])

    # Another talent's identical requests in that second are its own: HAProxy
    # names each caller to the instances, so the guard keeps them apart.
    second = Talent(f"{code}-b")
    second_written = []
    pid = os.getpid() % 1000
    for target, mine, theirs in (
            (IS_LOGIN, None, None),
            (ADD_ADDRESS, address_body(f"1390003{pid:03d}1", "a"),
             address_body(f"1390002{pid:03d}1", "b"))):
        method = "GET" if mine is None else "POST"
        what = target.rsplit("/", 1)[1]
        talent.pace(target)
        start = time.monotonic()
        r1 = talent.request(method, target, mine, paced=False)
        r2 = second.request(method, target, theirs)
        took = time.monotonic() - start
        again = talent.request(method, target, mine, paced=False)
        if check(envelope(r1)["code"] == 0, f"{what}: a talent's request succeeds "
                 f"(served by {r1.served_by})", r1.body[:200]) and mine:
            written.append(mine["phone_number"])
        if check(envelope(r2)["code"] == 0 and took < 1.0,
                 f"{what}: another talent's identical request within the second ({took:.2f} s) "
                 f"succeeds too (served by {r2.served_by})", r2.body[:200]) and theirs:
            second_written.append(theirs["phone_number"])
        check(envelope(again) == TOO_FREQUENT,
              f"{what}: the first talent's repeat in that second is refused "
              f"(served by {again.served_by})", again.body[:200])

    for _ in range(2):
        r = talent.get(LIST_ADDRESSES)
        served.add(r.served_by)
        data = (r.json() or {}).get("data") or []
        phones = sorted(a.get("phone_number", "") for a in data if isinstance(a, dict))
        check(envelope(r)["code"] == 0 and phones == sorted(written),
              f"read lists the {len(written)} acknowledged addresses (served by {r.served_by})",
              r.body[:300])

    check(served == {"i1", "i2"}, f"both instances answered ({', '.join(sorted(served))})")

    for node in NODES:
        rows, err = node_rows(node, "standin-openid-" + code)
        check(rows == sorted(written),
              f"Galera node n{node} holds exactly the {len(written)} acknowledged rows",
              err or f"has {rows}, acknowledged {sorted(written)}")
        rows, err = node_rows(node, "standin-openid-" + second.code)
        check(rows == sorted(second_written),
              f"Galera node n{node} holds the other talent's {len(second_written)} acknowledged rows",
              err or f"has {rows}, acknowledged {sorted(second_written)}")
    return finish()


if __name__ == "__main__":
    sys.exit(main())
