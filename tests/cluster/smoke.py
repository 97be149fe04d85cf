#!/usr/bin/env python3
"""A short, bounded load through the local cluster's HAProxy.

A talent logs in on one instance and goes on on the other (the session and
the login token live in Redis, shared by both); guarded writes land on both
instances, a repeat of one within the second is refused by the other
instance (the duplicate mark is shared too); every Galera node then holds
exactly the rows the answers acknowledged.

Run by `scripts/test.sh --cluster` against a cluster that
`scripts/cluster.sh start` brought up; TALENT_CLUSTER_URL names HAProxy.
"""
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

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


def http(method, target, body=None, headers=None, base=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request((base or URL) + target, data=data, method=method)
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT_S) as r:
            return Reply(r.status, r.headers, r.read().decode("utf-8", "replace"))
    except urllib.error.HTTPError as e:
        return Reply(e.code, e.headers, e.read().decode("utf-8", "replace"))
    except OSError as e:  # refused, reset or timed out: no answer at all
        return Reply(0, {}, f"no answer: {e}")


class Talent:
    seq = 0

    def __init__(self, code):
        self.code = code
        r = http("POST", LOGIN, {"code": code, "nickname": "smoke", "avatar": "https://a/b.png",
                                 "gender": 1})
        j = r.json() or {}
        cookie = r.headers.get("Set-Cookie", "")
        if not check(r.status == 200 and j.get("code") == 0 and cookie.startswith("session="),
                     f"login through HAProxy (served by {r.served_by})", r.body[:200]):
            raise SystemExit(finish())
        self.token = j["data"]["token"]
        self.session = cookie.split(";", 1)[0]
        self.login_served_by = r.served_by

    def unique(self, target):
        # The duplicate guard refuses one URI twice within a second: each
        # request that is meant to act carries its own.
        Talent.seq += 1
        return f"{target}{'&' if '?' in target else '?'}n={os.getpid()}-{Talent.seq}"

    def headers(self):
        return {"Token": self.token, "Cookie": self.session}

    def get(self, target):
        return http("GET", target, headers=self.headers())

    def post(self, target, body):
        return http("POST", target, body, headers=self.headers())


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
        r = talent.get(talent.unique(IS_LOGIN))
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
        r = talent.post(talent.unique(ADD_ADDRESS), {"region_code": 110101,
                                                     "detail_addr": f"Cluster street {k}",
                                                     "phone_number": phone,
                                                     "receiver_name": "Smoke",
                                                     "default_tag": 0})
        served.add(r.served_by)
        if check(envelope(r) == {"code": 0, "msg": "success"},
                 f"guarded write {k + 1} (served by {r.served_by})", r.body[:200]):
            written.append(phone)

    # One URI twice: the second, on the next instance, finds the first's mark.
    phone = f"1390001{os.getpid() % 1000:03d}9"
    target = talent.unique(ADD_ADDRESS)
    body = {"region_code": 110101, "detail_addr": "Cluster street dup", "phone_number": phone,
            "receiver_name": "Smoke", "default_tag": 0}
    first = talent.post(target, body)
    again = talent.post(target, body)
    if check(envelope(first) == {"code": 0, "msg": "success"},
             f"guarded write (served by {first.served_by})", first.body[:200]):
        written.append(phone)
    check(envelope(again) == TOO_FREQUENT,
          f"its repeat within the second refused by {again.served_by} "
          f"(first on {first.served_by})", again.body[:200])

    for _ in range(2):
        r = talent.get(talent.unique(LIST_ADDRESSES))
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
    return finish()


if __name__ == "__main__":
    sys.exit(main())
