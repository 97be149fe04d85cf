#!/usr/bin/env python3
"""One writer node for the whole cluster, read-your-writes across instances,
and a hung writer left behind.

Talks to the two instances directly, each simulated talent on a loopback
source address of its own (127.0.0.50 upwards), with the URIs the
mini-program sends; a talent's identical requests are paced over a second
apart, as the duplicate guard expects of one caller.

1. Every database session of both instances is on one Galera node, the first
   of the list.
2. An address added through one instance is listed at once through the other,
   for many additions in a row (talents in parallel, alternating which
   instance writes).
3. The writer is frozen with SIGSTOP under that load: both instances move to
   the next node of the list and requests sent from QUERY_TIMEOUT_S +
   MOVE_BOUND_S after the freeze on are all served; no acknowledged address is
   ever missing from a later list. After SIGCONT the cluster is whole again,
   the frozen node holds no session of the service any more and the
   instances stay on their new writer.
4. A node that is not the writer is frozen under the same load: the group
   stalls until it evicts the node (evs.inactive_timeout, 4 s), so requests
   sent meanwhile may fail, but those sent from EVICT_BOUND_S after the freeze
   on are all served, and the failures are few; after SIGCONT the node
   rejoins, and the sessions of both instances are still all on the writer.

Run by `scripts/test.sh --cluster` after failover.py; needs TALENT_CLUSTER_INSTANCE_PORTS
(scripts/cluster.sh env).
"""
import http.client
import json
import os
import subprocess
import sys
import threading
import time

import smoke
from smoke import check

INSTANCES = [int(p) for p in os.environ.get("TALENT_CLUSTER_INSTANCE_PORTS", "").split()]
NODES = (1, 2, 3)
LOGIN = "/vorsee/c/p/login"
ADD_ADDRESS = "/vorsee/c/t/p/add-talent-address"
LIST_ADDRESSES = "/vorsee/c/t/g/get-talent-address"
READS = ("/vorsee/c/t/g/is-login", "/vorsee/c/g/get-project-list?idx=0&cnt=10",
         "/vorsee/c/t/g/get-talent-info")
TALENTS = 8
ROUNDS = 25  # additions per talent in the calm phase
REPEAT_S = 1.1  # a talent's identical request at least this long after the last answer
# The statement deadline of the instances (queryTimeoutMs of
# config.example.toml, which the cluster keeps): a frozen writer is noticed
# when a statement on it passes its deadline and stays unanswered 2 s more.
QUERY_TIMEOUT_S = 10
# Past that: the silence (2 s), the move and a margin for this busy machine.
MOVE_BOUND_S = 5
FROZEN_S = QUERY_TIMEOUT_S + MOVE_BOUND_S + 8
# A frozen node that is not the writer: the group's eviction (4 s), a
# statement deadline for the requests caught in the stall, and a margin.
EVICT_BOUND_S = 4 + QUERY_TIMEOUT_S + 3
NONWRITER_FROZEN_S = EVICT_BOUND_S + 6


class Caller:
    """One talent, on its own source address."""

    def __init__(self, k, stamp):
        self.source = f"127.0.0.{50 + k}"
        self.code = f"writer-{stamp}-{k}"
        self.last = {}  # URI -> when it was last sent
        self.cookie = self.token = ""
        r = self.send(INSTANCES[k % 2], "POST", LOGIN,
                      {"code": self.code, "nickname": "writer", "avatar": "https://a/b.png",
                       "gender": 1})
        if r[0] != 200 or r[1].get("code") != 0:
            raise RuntimeError(f"login from {self.source}: {r}")
        self.token = r[1]["data"]["token"]

    def send(self, port, method, target, body=None):
        """(status, envelope, when sent, when answered); status 0: no answer."""
        wait = self.last.get(target, 0) + REPEAT_S - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        sent = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=40,
                                          source_address=(self.source, 0))
        headers = {"Token": self.token, "Cookie": self.cookie}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, target, body=data, headers=headers)
            resp = conn.getresponse()
            text = resp.read().decode("utf-8", "replace")
            cookie = resp.getheader("Set-Cookie", "")
            if cookie.startswith("session="):
                self.cookie = cookie.split(";", 1)[0]
            start = text.find("{")
            try:
                env = json.loads(text[start:]) if start >= 0 else {}
            except ValueError:
                env = {}
            return resp.status, env, sent, time.monotonic()
        except OSError as e:
            return 0, {"error": str(e)}, sent, time.monotonic()
        finally:
            conn.close()
            # From the answer: the guard marks a request when the instance
            # takes it up, which under a fault can be well after it was sent.
            self.last[target] = time.monotonic()


def sessions():
    """Sessions of the service's database user per node, for the nodes that
    answer (a frozen one does not)."""
    out = {}
    for n in NODES:
        try:
            r = subprocess.run([smoke.CLUSTER, "sql", str(n), "--batch", "--skip-column-names",
                                "-e", "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                "WHERE USER = 'talent'"],
                               capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            continue
        if r.returncode == 0 and r.stdout.strip().isdigit():
            out[n] = int(r.stdout.strip())
    return out


def cluster(*args, timeout=300):
    out = subprocess.run([smoke.CLUSTER, *args], capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"cluster.sh {' '.join(args)}: {out.stderr.strip()[-500:]}")
    return out.stdout.strip()


class Run:
    """Each talent adds an address through one instance and lists its
    addresses through the other at once, alternating the two, with a read of
    another route between; every answer is kept."""

    def __init__(self, callers):
        self.callers = callers
        self.lock = threading.Lock()
        self.answers = []  # (sent, answered, ok, what)
        self.checked = 0
        self.missing = []
        self.stop = threading.Event()

    def one(self, c, k, step):
        write_port, read_port = INSTANCES[step % 2], INSTANCES[(step + 1) % 2]
        phone = f"13{k:02d}{int(time.time() * 1000) % 10**7:07d}"
        st, env, sent, answered = c.send(write_port, "POST", ADD_ADDRESS,
                                         {"region_code": 110101, "detail_addr": "writer",
                                          "phone_number": phone, "receiver_name": "Writer",
                                          "default_tag": 0})
        added = st == 200 and env.get("code") == 0
        self.keep(sent, answered, added, f"add {st} {env.get('code')} {env.get('msg')}")
        st, env, sent, answered = c.send(read_port, "GET", LIST_ADDRESSES)
        listed = st == 200 and env.get("code") == 0
        self.keep(sent, answered, listed, f"list {st} {env.get('code')} {env.get('msg')}")
        if added and listed:
            phones = {a.get("phone_number") for a in env.get("data") or [] if isinstance(a, dict)}
            with self.lock:
                self.checked += 1
                if phone not in phones:
                    self.missing.append((phone, write_port, read_port, sent))
        target = READS[step % len(READS)]
        st, env, sent, answered = c.send(read_port, "GET", target)
        self.keep(sent, answered, st == 200 and env.get("code") == 0,
                  f"read {st} {env.get('code')}")

    def keep(self, sent, answered, ok, what):
        with self.lock:
            self.answers.append((sent, answered, ok, what))

    def loop(self, c, k, rounds):
        step = k
        while not self.stop.is_set() and (rounds is None or step - k < rounds):
            self.one(c, k, step)
            step += 1

    def run(self, rounds=None):
        threads = [threading.Thread(target=self.loop, args=(c, k, rounds), daemon=True)
                   for k, c in enumerate(self.callers)]
        for t in threads:
            t.start()
        return threads


def all_in_primary():
    """Every node synced in one primary component of all three: a node that
    answers may still be joining, and freezing another then would leave no
    quorum."""
    for n in NODES:
        r = subprocess.run([smoke.CLUSTER, "sql", str(n), "--batch", "--skip-column-names", "-e",
                            "SHOW STATUS WHERE Variable_name IN ('wsrep_cluster_size', "
                            "'wsrep_cluster_status', 'wsrep_local_state_comment')"],
                           capture_output=True, text=True, timeout=30)
        status = dict(line.split("\t", 1) for line in r.stdout.splitlines() if "\t" in line)
        if (r.returncode != 0 or status.get("wsrep_cluster_size") != str(len(NODES))
                or status.get("wsrep_cluster_status") != "Primary"
                or status.get("wsrep_local_state_comment") != "Synced"):
            return False
    return True


def await_within(ready, what, seconds=180):
    """Polls `ready` every second; False (and `what` failed) when it is
    still not ready after `seconds`."""
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            check(False, what)
            return False
        time.sleep(1)
    return True


def cluster_whole(resumed_at, what):
    """Waits until `cluster.sh status` calls every part ready."""
    status = [None]

    def whole():
        status[0] = subprocess.run([smoke.CLUSTER, "status"], capture_output=True, text=True,
                                   timeout=60)
        return status[0].returncode == 0

    if not await_within(whole, what):
        print(status[0].stdout[-600:])
        return False
    print(f"   cluster whole {time.monotonic() - resumed_at:.1f} s after SIGCONT")
    return True


def listed_after(callers, when):
    """Two more rounds of the load once the fault is over: every answer a
    success, every address listed through the other instance at once."""
    after = Run(callers)
    for t in after.run(2):
        t.join(timeout=120)
    check(all(a[2] for a in after.answers) and not after.missing and after.checked > 0,
          f"{when}: {after.checked} addresses listed through the other instance")


def one_writer(expected, what):
    s = sessions()
    on = sorted(n for n, count in s.items() if count > 0)
    check(on == [expected], f"{what}: every session of both instances on n{expected}",
          f"sessions per node {s}")


def frozen_under_load(callers, node, seconds, meanwhile=lambda: None):
    """Runs the callers' load, freezes galera `node` (SIGSTOP) 3 s into it for
    `seconds` (then calls `meanwhile`), and resumes it: the run, the moments of
    the freeze and of the resume, and the answers to requests sent between."""
    run = Run(callers)
    threads = run.run()
    time.sleep(3)
    t0 = time.monotonic()
    print("   " + cluster("pause-node", node))
    try:
        time.sleep(seconds)
        meanwhile()
    finally:
        run.stop.set()
        for t in threads:
            t.join(timeout=120)
        print("   " + cluster("resume-node", node))
    t_resumed = time.monotonic()
    return run, t0, t_resumed, [a for a in run.answers if t0 <= a[0] < t_resumed]


def main():
    if len(INSTANCES) != 2:
        print("TALENT_CLUSTER_INSTANCE_PORTS must name the two instances", file=sys.stderr)
        return 2
    stamp = f"{os.getpid()}-{int(time.time())}"
    callers = [Caller(k, stamp) for k in range(TALENTS)]

    print("== read-your-writes across the instances")
    calm = Run(callers)
    for t in calm.run(ROUNDS):
        t.join(timeout=300)
    failed = [a for a in calm.answers if not a[2]]
    check(not failed, f"all {len(calm.answers)} answers succeeded", str(failed[:5]))
    check(calm.checked >= TALENTS * ROUNDS * 0.9 and not calm.missing,
          f"each of {calm.checked} addresses listed through the other instance at once",
          f"{len(calm.missing)} missing: {calm.missing[:5]}")
    one_writer(1, "before the freeze")
    if sys.argv[1:] == ["--calm"]:  # only the part without a fault, for trying it alone
        return smoke.finish("writer")

    print("== the writer frozen (SIGSTOP) under load")
    frozen, t0, t_resumed, during = frozen_under_load(
        callers, "1", FROZEN_S, lambda: one_writer(2, "frozen n1"))
    bound = t0 + QUERY_TIMEOUT_S + MOVE_BOUND_S
    failed = sorted(a for a in during if not a[2])
    late = [a for a in failed if a[0] >= bound]
    served = [a for a in during if a[2]]
    first_back = min((a[1] for a in served if a[0] >= t0 + 1), default=None)
    print(f"   {len(during)} requests sent while n1 was frozen, {len(failed)} failed"
          + (f", the last sent at +{failed[-1][0] - t0:.1f} s" if failed else "")
          + (f"; first answered after the freeze at +{first_back - t0:.1f} s" if first_back else ""))
    check(not late, f"every request sent from +{QUERY_TIMEOUT_S + MOVE_BOUND_S} s after the "
          f"freeze on was served", f"{len(late)} failed: {[x[3] for x in late[:5]]}")
    check(any(a[0] >= bound for a in served), "requests were served after the bound")
    check(frozen.checked > 0 and not frozen.missing,
          f"each of {frozen.checked} addresses added around the move listed through the "
          f"other instance at once", f"{len(frozen.missing)} missing: {frozen.missing[:5]}")

    print("== n1 resumed")
    if not cluster_whole(t_resumed, "the cluster whole again within 180 s after SIGCONT"):
        return smoke.finish("writer")
    listed_after(callers, "after the return")
    one_writer(2, "n1 back: no move back, n1's sessions gone")

    if not await_within(all_in_primary,
                        "all three nodes synced in one primary component within 180 s"):
        return smoke.finish("writer")
    print("== a node that is not the writer (n3) frozen (SIGSTOP) under load")
    stalled, t0, t_resumed, during = frozen_under_load(callers, "3", NONWRITER_FROZEN_S)
    failed = sorted(a for a in during if not a[2])
    late = [a for a in failed if a[0] >= t0 + EVICT_BOUND_S]
    print(f"   {len(during)} requests sent while n3 was frozen, {len(failed)} failed"
          + (f", the last sent at +{failed[-1][0] - t0:.1f} s" if failed else ""))
    check(not late, f"every request sent from +{EVICT_BOUND_S} s after the freeze on was served",
          f"{len(late)} failed: {[x[3] for x in late[:5]]}")
    check(len(failed) <= TALENTS * 3 * 2,
          f"{len(failed)} failed answers, at most two rounds' worth of the load")
    check(any(a[2] and a[0] >= t0 + EVICT_BOUND_S for a in during),
          "requests were served after the bound")
    check(not stalled.missing, f"each of {stalled.checked} addresses listed through the other "
          f"instance at once", f"{len(stalled.missing)} missing: {stalled.missing[:5]}")
    if not cluster_whole(t_resumed, "the cluster whole again within 180 s after SIGCONT of n3"):
        return smoke.finish("writer")
    listed_after(callers, "after n3's return")
    one_writer(2, "n3 back: every session still on the writer")
    return smoke.finish("writer")


if __name__ == "__main__":
    sys.exit(main())
