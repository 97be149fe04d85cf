#!/usr/bin/env python3
"""Faults under a steady mixed load through the local cluster's HAProxy.

Talents read and make guarded writes (address adds, project sign-ups,
withdrawals of one income each) without pause while, one after the other:
a Galera node is stopped and started again, a Galera node is SIGKILLed and
recovered, the Redis master is SIGKILLed (Sentinel fails over), and one
service instance is stopped gracefully and started again. For each fault it
prints what the service answered and when, and checks that failures are few,
answered by the service itself rather than by HAProxy, and over within a few
seconds; at the end every Galera node holds exactly what was acknowledged,
nothing twice. Then three races through both instances: one income withdrawn
by many requests at once (exactly one succeeds), the last samples of a
selection taken by many talents at once (never below zero), and one talent's
team for one selection created by many requests at once, in several rounds
(exactly one team). Each talent is a caller of its own (smoke.Talent: its own
source address, the mini-program's URIs, identical requests paced); a
talent's concurrent requests in the races come from several addresses of its
own, as from several devices, so that they all pass the duplicate guard and
the database rules alone decide.

Run by `scripts/test.sh --cluster` after smoke.py; TALENT_CLUSTER_URL names
HAProxy, TALENT_CLUSTER_INSTANCE_PORTS the instances' ports.
"""
import collections
import datetime
import os
import re
import subprocess
import sys
import threading
import time

import smoke
from smoke import check, envelope, http

# The cluster scripts' own layout (ports, folders) and Redis client.
sys.path.insert(0, os.path.join(smoke.ROOT, "scripts", "local"))
from layout import MASTER_NAME, REDISES, Layout  # noqa: E402
from procs import redis as resp  # noqa: E402

LAYOUT = Layout()

INSTANCES = {f"i{k + 1}": f"http://127.0.0.1:{port}" for k, port in enumerate(
    os.environ.get("TALENT_CLUSTER_INSTANCE_PORTS", "29361 29362").split())}
PROJECT = "3000000101"
SELECTION = "4000000201"
# Each talent sends one guarded URI at most once a second (smoke.PACE_S), so
# the load comes from more talents rather than from faster ones.
LOAD_TALENTS = 8
TEAM_ROUNDS = 3
TEAM_REQUESTS = 16
# Failures of one fault must all fall within this many seconds after the
# fault or after the part came back (a Sentinel failover takes ~3.3 s here),
# and be at most this share of the answers during the fault.
FAIL_WINDOW_S = 6
MAX_FAILED_SHARE = 0.5
SETTLE_S = 3
MAX_LOAD_S = 400  # the load stops by itself at the latest after this
WITHDRAW_EVERY_S = 5

ADD_ADDRESS = "/vorsee/c/t/p/add-talent-address"
LIST_ADDRESSES = "/vorsee/c/t/g/get-talent-address"
ADD_ACCOUNT = "/vorsee/c/t/p/add-talent-account"
SIGN_UP = "/vorsee/c/t/p/sign-up-task"
SIGN_UP_SELECTION = "/vorsee/c/t/p/sign-up-sec-task"
ADD_TEAM = "/vorsee/c/t/p/add-vors-team"
WITHDRAW = "/vorsee/c/t/p/withdraw"
LOGIN = "/vorsee/c/p/login"
IS_LOGIN = "/vorsee/c/t/g/is-login"
# The error handler's whole body for an answer of status 500 or more.
ERROR_LINE = "哎哟我去，服务器居然开小差了，请稍后再试吧！\n"
PROJECTS = "/vorsee/c/g/get-project-list?idx=0&cnt=10"


def cluster(*args, timeout=300):
    out = subprocess.run([smoke.CLUSTER, *args], capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"cluster.sh {' '.join(args)}: {out.stderr.strip()[-500:]}")
    return out.stdout


def sql(statement, node=1):
    out = subprocess.run([smoke.CLUSTER, "sql", str(node), "--batch", "--skip-column-names", "-e",
                          "SET SESSION wsrep_sync_wait = 1; " + statement],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(f"sql on n{node}: {out.stderr.strip()}")
    return [line.split("\t") for line in out.stdout.splitlines()]


def prepare(code, incomes):
    """A logged-in talent with a platform account, payout details, a large
    balance and `incomes` withdrawable incomes of 10.00 (their ids)."""
    t = smoke.Talent(code)
    r = t.post(ADD_ACCOUNT, {"platform_id": 1, "platform_nickname": "load",
                                      "fans_count": 5000})
    if envelope(r)["code"] != 0:
        raise RuntimeError(f"add account: {r.body[:200]}")
    t.id = sql(f"SELECT id FROM vorsee_talent_info WHERE talent_wx_openid = 'standin-openid-{code}'")[0][0]
    sql(f"UPDATE vorsee_talent_info SET canwithdraw = 100000, point = 0 WHERE id = {t.id}; "
        "INSERT INTO vorssee_talent_bank (talent_id, name, phone, bank, bank_card_number, "
        "bank_open_address, alipay_number, alipay_real_name, alipay_card_id, bank_card_id) "
        f"VALUES ('{t.id}', 'load', '13800000000', 'bank', '6222', 310000, '', '', '', '3101')")
    if incomes:
        values = ", ".join(
            f"('{t.id}', '', '', 'T1', 'S1', 'brand', 'load', 'team', 10, 1, 1, NOW(), 'https://p/1.png', 1)"
            for _ in range(incomes))
        sql("INSERT INTO vorssee_talent_income (talent_id, project_id, selection_id, task_id, "
            "sectask_id, brand_name, task_name, team_id, income, income_type, withdraw_status, "
            f"income_at, photo_url, type) VALUES {values}")
    t.next_withdrawal = 0
    t.incomes = [int(row[0]) for row in sql(
        f"SELECT id FROM vorssee_talent_income WHERE talent_id = '{t.id}' ORDER BY id")]
    return t


class Load:
    """Each talent's thread cycles through a read, the three guarded writes
    and a login of its own (no session yet, so the login writes a new one)
    until stopped. Every answer is kept: (time, op, key, status, envelope
    code, served by, talent, body); a login's key is the session and token
    it was given."""

    OPS = ("read", "address", "read", "sign-up", "read", "withdraw", "login")

    def __init__(self, talents):
        self.talents = talents
        self.answers = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(t, k), daemon=True)
                        for k, t in enumerate(talents)]

    def start(self):
        self.started = time.monotonic()
        self.started_wall = time.time()
        for th in self.threads:
            th.start()

    def finish(self):
        self.stop.set()
        for th in self.threads:
            th.join(timeout=60)

    def run(self, t, k):
        step = 0
        deadline = time.monotonic() + MAX_LOAD_S
        while not self.stop.is_set() and time.monotonic() < deadline:
            op = self.OPS[step % len(self.OPS)]
            step += 1
            key = None
            if op == "read":
                r = t.get(LIST_ADDRESSES)
            elif op == "address":
                key = f"139{k:02d}{step:06d}"
                r = t.post(ADD_ADDRESS, {"region_code": 110101, "detail_addr": "load",
                                         "phone_number": key, "receiver_name": "Load",
                                         "default_tag": 0})
            elif op == "login":
                r = http("POST", LOGIN, {"code": t.code, "nickname": "load",
                                         "avatar": "https://a/b.png", "gender": 1},
                         source=t.address)
                if envelope(r)["code"] == 0:
                    key = (r.headers.get("Set-Cookie", "").split(";", 1)[0],
                           ((r.json() or {}).get("data") or {}).get("token", ""))
            elif op == "sign-up":
                r = t.post(SIGN_UP, {"project_id": PROJECT, "strategy_id": 1})
            else:
                # Withdrawal ids have two random digits per talent and day:
                # a few withdrawals per talent, spread over the run.
                if not t.incomes or time.monotonic() < t.next_withdrawal:
                    continue
                t.next_withdrawal = time.monotonic() + WITHDRAW_EVERY_S
                key = t.incomes.pop()
                r = t.post(WITHDRAW, {"income_id_list": str(key), "point": 0,
                                      "total_amount": 10, "real_amount": 10, "bank_type": 1})
            code = envelope(r)["code"]
            with self.lock:
                self.answers.append((time.monotonic(), op, key, r.status, code, r.served_by,
                                     t, r.body[:160]))
            time.sleep(0.02)

    def window(self, start, end):
        with self.lock:
            return [a for a in self.answers if start <= a[0] < end]


def ok(answer):
    return answer[3] == 200 and answer[4] == 0


# A failure answered by the service itself (an instance, named in
# X-Served-By): the operation's envelope with its failure code, or the
# service's own error answer when the part it needs is missing; not HAProxy's
# 502/503/504.
def own_failure(answer):
    return bool(answer[5]) and answer[3] not in (502, 503, 504)


def failure_kind(a):
    return f"{a[1]} HTTP {a[3]} code {a[4]}" + (f" ({a[7][:60]})" if a[3] == 200 else "")


def phase(load, name, fault, recover, settle_check=None, answer_of=None):
    """`fault` and `recover` are cluster.sh arguments or callables.
    `answer_of(op)`, when given, names the one failure answer each operation
    may give during this fault: (status, envelope or None, whole body or None)."""
    print(f"== {name}")
    run = lambda step: step() if callable(step) else cluster(*step)
    t0 = time.monotonic()
    out = run(fault).strip()
    time.sleep(4)
    t_recover = time.monotonic()
    out += " / " + run(recover).strip().splitlines()[-1]
    t_back = time.monotonic()
    deadline = t_back + 60
    while not (settle_check or cluster_whole)():
        if time.monotonic() > deadline:
            check(False, f"{name}: cluster whole again within 60 s")
            break
        time.sleep(0.2)
    time.sleep(SETTLE_S)
    t_end = time.monotonic()
    answers = load.window(t0, t_end)
    failed = [a for a in answers if not ok(a)]
    kinds = collections.Counter(failure_kind(a) for a in failed)
    print(f"   {out}")
    print(f"   fault at +0.0 s, recovery started +{t_recover - t0:.1f} s, done +{t_back - t0:.1f} s; "
          f"{len(answers)} answers, {len(failed)} failed")
    if failed:
        print(f"   failures from +{failed[0][0] - t0:.2f} s to +{failed[-1][0] - t0:.2f} s: "
              + "; ".join(f"{n} x {k}" for k, n in kinds.most_common()))
    late = [a for a in failed if a[0] > t0 + FAIL_WINDOW_S and not
            (t_recover <= a[0] <= t_back + FAIL_WINDOW_S)]
    check(not late, f"{name}: failures only within {FAIL_WINDOW_S} s of the fault or of the "
          f"part's return ({len(late)} later)")
    check(len(failed) <= MAX_FAILED_SHARE * len(answers),
          f"{name}: at most half the answers failed ({len(failed)} of {len(answers)})")
    check(all(own_failure(a) for a in failed),
          f"{name}: every failure answered by an instance (its failure envelope or its error answer), none by HAProxy",
          "; ".join(f"{a[1]} HTTP {a[3]} {a[7][:80]}" for a in failed if not own_failure(a))[:600])
    if answer_of:
        def defined(a):
            status, env, body = answer_of(a[1])
            return (bool(a[5]) and a[3] == status
                    and (env is None or envelope(smoke.Reply(a[3], {}, a[7])) == env)
                    and (body is None or a[7] == body))
        per_op = collections.Counter(a[1] for a in failed)
        for op in sorted(set(Load.OPS)):
            status, env, body = answer_of(op)
            wrong = collections.Counter(failure_kind(a) for a in failed if a[1] == op and not defined(a))
            check(not wrong, f"{name}: {op}: all {per_op[op]} failures answered HTTP {status}"
                  + (f" {env}" if env is not None else "")
                  + (" with the error handler's line" if body == ERROR_LINE else ""),
                  "; ".join(f"{n} x {k}" for k, n in wrong.most_common())[:600])
    quiet = [a for a in answers if a[0] >= t_end - SETTLE_S]
    check(quiet and all(ok(a) for a in quiet),
          f"{name}: every answer of the last {SETTLE_S} s succeeded ({len(quiet)})")
    return {"name": name, "failed": len(failed), "answers": len(answers),
            "last_failure_s": (failed[-1][0] - t0) if failed else None,
            "recovered_s": t_back - t0, "start": t0, "end": t_end}


FAILOVER_STEPS = ("+sdown", "+odown", "+switch-master", "+failover-end")


def sentinel_timeline(since_wall, limit_s=30, events=FAILOVER_STEPS, about_master=True):
    """What Sentinel s1 logged after `since_wall` (a time.time()), as seconds
    after it: by default the steps of one failover. Each step names the first
    port of its line (the master's, or the replica's it is about)."""
    path = os.path.join(LAYOUT.sentinel_dir(1), "sentinel.log")
    about = rf"(?:master )?{MASTER_NAME} " if about_master else ""
    steps = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(rf"\d+:X (\d+ \w+ \d+ [\d:.]+) [#*] ([+-][\w-]+) ({about}.*)", line)
                if not m or m.group(2) not in events:
                    continue
                at = datetime.datetime.strptime(m.group(1), "%d %b %Y %H:%M:%S.%f").timestamp()
                port = re.search(r"127\.0\.0\.1 (\d+)", m.group(3))
                replica = "slave " if m.group(3).startswith("slave ") else ""
                if since_wall <= at <= since_wall + limit_s:
                    steps.append(f"{m.group(2)}{' ' + replica + port.group(1) if port else ''} "
                                 f"+{at - since_wall:.2f} s")
    except OSError as e:
        steps.append(f"no Sentinel log ({e})")
    return steps


def cluster_whole():
    try:
        return cluster("status", timeout=30) is not None
    except RuntimeError:
        return False


def nothing_lost_nothing_doubled(load):
    print("== rows against answers, on every Galera node")
    for t in load.talents:
        mine = [a for a in load.answers if a[6] is t]
        acked_phones = sorted(a[2] for a in mine if a[1] == "address" and ok(a))
        tried_phones = {a[2] for a in mine if a[1] == "address"}
        acked_signups = sum(1 for a in mine if a[1] == "sign-up" and ok(a))
        unsure_signups = sum(1 for a in mine if a[1] == "sign-up" and not ok(a))
        acked_incomes = sorted(a[2] for a in mine if a[1] == "withdraw" and ok(a))
        for node in smoke.NODES:
            phones = [r[0] for r in sql(
                f"SELECT phone_number FROM vorsee_talent_delivery_address WHERE talent_id = '{t.id}'",
                node)]
            doubled = [p for p, n in collections.Counter(phones).items() if n > 1]
            check(not doubled and set(acked_phones) <= set(phones) <= tried_phones,
                  f"n{node} talent {t.id}: {len(acked_phones)} acknowledged addresses present, "
                  f"none twice ({len(phones)} rows)",
                  f"doubled {doubled}, missing {sorted(set(acked_phones) - set(phones))}")
            tasks = int(sql(f"SELECT COUNT(*) FROM vorsee_task_info WHERE talent_id = '{t.id}' "
                            f"AND project_id = '{PROJECT}'", node)[0][0])
            check(acked_signups <= tasks <= acked_signups + unsure_signups,
                  f"n{node} talent {t.id}: sign-ups {tasks} rows for {acked_signups} acknowledged")
            records = sql("SELECT income_id_list, COUNT(*) FROM vorssee_withdraw_record "
                          f"WHERE talent_id = '{t.id}' GROUP BY income_id_list", node)
            per_income = {int(r[0]): int(r[1]) for r in records}
            moved = {int(r[0]) for r in sql(
                f"SELECT id FROM vorssee_talent_income WHERE talent_id = '{t.id}' AND withdraw_status = 2",
                node)}
            check(all(n == 1 for n in per_income.values()) and set(acked_incomes) <= set(per_income)
                  and set(per_income) == moved,
                  f"n{node} talent {t.id}: {len(acked_incomes)} acknowledged withdrawals recorded "
                  f"once each, incomes moved to match ({len(per_income)} records)")
    applied = int(sql(f"SELECT apply_num FROM project_info WHERE project_id = '{PROJECT}'")[0][0])
    tasks = int(sql(f"SELECT COUNT(*) FROM vorsee_task_info WHERE project_id = '{PROJECT}'")[0][0])
    check(applied - load.apply_before == tasks - load.tasks_before,
          f"apply_num rose by exactly the sign-ups written ({tasks - load.tasks_before})")


def when(load, phases, at):
    """Where a moment of the load falls: seconds since it started, and the
    fault it fell in, if any."""
    for p in phases:
        if p["start"] <= at < p["end"]:
            return f"+{at - load.started:.1f} s, in '{p['name']}' at +{at - p['start']:.1f} s"
    return f"+{at - load.started:.1f} s, between faults"


def redis_state(load, session_ids):
    """What each Redis and Sentinel of the cluster says now, which Redis
    holds which of `session_ids`, and every failover step Sentinel s1 logged
    since the load began: the lines that tell where lost sessions went."""
    lines = []
    for s in REDISES:
        lines.append(f"sentinel s{s} names "
                     f"{resp(LAYOUT.sentinel_port(s), 'SENTINEL', 'get-master-addr-by-name', MASTER_NAME)}")
    for r in REDISES:
        port = LAYOUT.redis_port(r)
        text = resp(port, "INFO", "replication")
        if not isinstance(text, str):
            lines.append(f"redis r{r} (port {port}): no answer ({text})")
            continue
        info = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
        held = sum(1 for k in session_ids if resp(port, "EXISTS", k) == 1)
        lines.append(f"redis r{r} (port {port}): role {info.get('role')}, master port "
                     f"{info.get('master_port', '-')} link {info.get('master_link_status', '-')}, "
                     f"offset {info.get('master_repl_offset')}, replicas {info.get('connected_slaves')}; "
                     f"holds {held} of the {len(session_ids)} lost sessions")
    steps = ("+sdown", "+odown", "+try-failover", "+new-epoch", "+elected-leader", "+selected-slave",
             "+promoted-slave", "+failover-end", "+switch-master", "+convert-to-slave",
             "+failover-abort-not-elected", "+failover-end-for-timeout", "+tilt")
    return lines + ["s1 since the load began: " + ", ".join(
        sentinel_timeline(load.started_wall, MAX_LOAD_S, steps, about_master=False))]


def sessions_kept(load, phases):
    """Every login answered with success holds afterwards, through both
    instances, whatever fault it fell in."""
    # A talent's logins give one token (it depends on the openid and WeChat's
    # session key only), each in a session of its own. Each talent checks its
    # own, from its address and paced as any of its requests.
    lost = []
    checked = [0]
    lock = threading.Lock()

    def check_talent(t, logins):
        for login in logins:
            cookie, token = login[2]
            r = t.request("GET", IS_LOGIN, headers={"Token": token, "Cookie": cookie})
            with lock:
                checked[0] += 1
                if not (r.status == 200 and envelope(r)["code"] == 0):
                    # When the login was answered tells a failover's loss
                    # from a single session's.
                    lost.append((login[0], f"login by {login[5]} at {when(load, phases, login[0])}, "
                                            f"checked on {r.served_by}: HTTP {r.status} {r.body[:60]}",
                                 cookie.split("=", 1)[-1]))

    threads = [threading.Thread(target=check_talent,
                                args=(t, [a for a in load.answers
                                          if a[1] == "login" and ok(a) and a[6] is t]))
               for t in load.talents]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=300)
    logins = sum(1 for a in load.answers if a[1] == "login" and ok(a))
    check(logins and checked[0] == logins and not lost,
          f"all {logins} acknowledged logins hold their sessions ({checked[0]} checked)",
          f"{len(lost)} lost:\n      " + "\n      ".join(
              [text for _, text, _ in sorted(lost)] + (redis_state(load, [k for _, _, k in lost]) if lost else [])))


def race(name, requests):
    """Sends all requests at once, half straight to each instance; request k
    gets its instance and the k-th device address."""
    results = [None] * len(requests)
    gate = threading.Barrier(len(requests))

    def one(k, send):
        gate.wait()
        results[k] = send(list(INSTANCES.values())[k % 2], smoke.device_address(k))

    threads = [threading.Thread(target=one, args=(k, s)) for k, s in enumerate(requests)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    answers = collections.Counter((r.status, envelope(r)["code"], envelope(r)["msg"])
                                  for r in results if r is not None)
    print(f"== {name}: " + "; ".join(f"{n} x HTTP {st} code {code} {msg}"
                                     for (st, code, msg), n in answers.items()))
    return results


def direct(t, base, target, body, source):
    return http("POST", target, body, headers=t.headers(), base=base, source=source)


def races():
    t = prepare(f"race-w-{os.getpid()}-{int(time.time())}", 1)
    income = t.incomes[0]
    body = {"income_id_list": str(income), "point": 0, "total_amount": 10, "real_amount": 10,
            "bank_type": 1}
    results = race("one income withdrawn by 8 requests at once, from 8 addresses",
                   [lambda base, source: direct(t, base, WITHDRAW, body, source)] * 8)
    wins = sum(1 for r in results if r is not None and envelope(r)["code"] == 0)
    check(wins == 1, f"exactly one of the concurrent withdrawals succeeds ({wins})")
    for node in smoke.NODES:
        n = int(sql(f"SELECT COUNT(*) FROM vorssee_withdraw_record WHERE talent_id = '{t.id}'", node)[0][0])
        check(n == 1, f"n{node}: one withdrawal record ({n})")

    talents = [prepare(f"race-s-{os.getpid()}-{k}-{int(time.time())}", 0) for k in range(8)]
    for k, s in enumerate(talents):
        r = s.post(ADD_ADDRESS, {"region_code": 110101, "detail_addr": "race",
                                 "phone_number": f"1370000{k:04d}",
                                 "receiver_name": "Race", "default_tag": 1})
        if envelope(r)["code"] != 0:
            raise RuntimeError(f"address: {r.body[:200]}")
        s.address_id = sql(f"SELECT address_id FROM vorsee_talent_delivery_address "
                           f"WHERE talent_id = '{s.id}'")[0][0]
    sql(f"UPDATE vorssee_selection_info SET remain_num = 2 WHERE selection_id = '{SELECTION}'")
    before = int(sql(f"SELECT COUNT(*) FROM vorssee_sec_task_info WHERE selection_id = '{SELECTION}'")[0][0])
    # Eight talents, each from its own address.
    results = race("the last 2 samples taken by 8 talents at once",
                   [(lambda s: lambda base, _device: direct(s, base, SIGN_UP_SELECTION,
                                                            {"selection_id": SELECTION,
                                                             "address_id": int(s.address_id)},
                                                            s.address))(s)
                    for s in talents])
    wins = sum(1 for r in results if r is not None and envelope(r)["code"] == 0)
    check(wins == 2, f"exactly two of the concurrent selection sign-ups succeed ({wins})")
    for node in smoke.NODES:
        remain = int(sql(f"SELECT remain_num FROM vorssee_selection_info "
                         f"WHERE selection_id = '{SELECTION}'", node)[0][0])
        made = int(sql(f"SELECT COUNT(*) FROM vorssee_sec_task_info "
                       f"WHERE selection_id = '{SELECTION}'", node)[0][0]) - before
        check(remain == 0 and made == 2, f"n{node}: samples left 0 ({remain}), tasks made 2 ({made})")

    # One team per talent and campaign: a fresh talent each round, its
    # creations split over both instances (whose connections may sit on
    # different Galera nodes).
    for round_no in range(1, TEAM_ROUNDS + 1):
        # The rounds send the same URI from the same device addresses: a
        # round within a second of the last would be refused by the guard.
        if round_no > 1:
            time.sleep(1.1)
        t = smoke.Talent(f"race-t-{os.getpid()}-{round_no}-{int(time.time())}")
        t.id = sql("SELECT id FROM vorsee_talent_info "
                   f"WHERE talent_wx_openid = 'standin-openid-{t.code}'")[0][0]
        body = {"project_type": 2, "selection_id": SELECTION}
        results = race(f"round {round_no}: one talent's team for one selection created by "
                       f"{TEAM_REQUESTS} requests at once, from {TEAM_REQUESTS} addresses",
                       [lambda base, source: direct(t, base, ADD_TEAM, body, source)]
                       * TEAM_REQUESTS)
        named = {(r.json() or {}).get("data") for r in results
                 if r is not None and envelope(r) == {"code": 0, "msg": "success"}}
        check(len(named) == 1 and all(r is not None and envelope(r)["code"] == 0
                                      for r in results),
              f"round {round_no}: every creation succeeds, all naming one team "
              f"({', '.join(sorted(map(str, named)))})")
        for node in smoke.NODES:
            teams = sql("SELECT team_id FROM vorssee_talent_team "
                        f"WHERE talent_id = '{t.id}' AND selection_id = '{SELECTION}'", node)
            check(len(teams) == 1, f"round {round_no}, n{node}: one team ({len(teams)}: "
                  f"{', '.join(row[0] for row in teams)})")


def transactions_retried():
    """Each instance's transaction outcomes since it started (its admin
    listener is on its port + 10)."""
    for name, base in INSTANCES.items():
        port = int(base.rsplit(":", 1)[1]) + 10
        r = http("GET", "/metrics", base=f"http://127.0.0.1:{port}")
        counts = dict(re.findall(r'^talent_db_transactions_total\{outcome="(\w+)"\} (\d+)', r.body,
                                 re.M))
        # Every run counts its outcome; a run after one the cluster refused
        # also counts a retry.
        runs = sum(int(counts.get(k, 0)) for k in ("commit", "rollback", "unknown"))
        retried = int(counts.get("retry", 0))
        print(f"   {name}: transactions {counts}; retried {retried} of {runs} runs "
              f"({100.0 * retried / runs if runs else 0:.2f} %)")


def main():
    if not smoke.URL.startswith("http://127.0.0.1:"):
        print("TALENT_CLUSTER_URL must name the cluster's HAProxy on 127.0.0.1", file=sys.stderr)
        return 2
    if sys.argv[1:] == ["--races"]:  # only the races, for trying them alone
        races()
        transactions_retried()
        return smoke.finish("races")
    stamp = f"{os.getpid()}-{int(time.time())}"
    talents = [prepare(f"load-{stamp}-{k}", 12) for k in range(LOAD_TALENTS)]
    load = Load(talents)
    load.apply_before = int(sql(f"SELECT apply_num FROM project_info WHERE project_id = '{PROJECT}'")[0][0])
    load.tasks_before = int(sql(f"SELECT COUNT(*) FROM vorsee_task_info WHERE project_id = '{PROJECT}'")[0][0])
    load.start()
    time.sleep(2)
    results = []
    try:
        results.append(phase(load, "stop Galera node n3, then start it",
                             ["stop-node", "3"], ["start-node", "3"]))
        results.append(phase(load, "SIGKILL Galera node n2, then recover it",
                             ["kill-node", "2"], ["recover-node", "2"]))
        killed = {}

        def kill_master():
            killed["at"] = time.time()
            out = cluster("kill-redis-master")
            killed["r"] = re.search(r"redis r(\d)", out).group(1)
            return out

        # What each operation answers while Redis has no master: a request
        # whose session cannot be read fails with status 500 and the error
        # handler's line (the duplicate guard lets a failed read pass); a
        # login whose new session cannot be written answers -10.
        def redis_failure(op):
            if op == "login":
                return (200, {"code": -10, "msg": "set session failed"}, None)
            return (500, None, ERROR_LINE)

        results.append(phase(load, "SIGKILL the Redis master (Sentinel failover), then restart it",
                             kill_master, lambda: cluster("start-redis", killed["r"]),
                             answer_of=redis_failure))
        print(f"   Sentinel s1 after the kill: {', '.join(sentinel_timeline(killed['at']))}")
        results.append(phase(load, "graceful stop of instance i1, then start it",
                             ["stop-instance", "1"], ["start-instance", "1"]))
    finally:
        load.finish()
    nothing_lost_nothing_doubled(load)
    sessions_kept(load, results)
    races()
    print("== transaction outcomes per instance")
    transactions_retried()
    print("== failover summary")
    for r in results:
        last = f"{r['last_failure_s']:.2f} s" if r["last_failure_s"] is not None else "none"
        print(f"   {r['name']}: {r['failed']} of {r['answers']} answers failed, last failure at "
              f"+{last}, part back at +{r['recovered_s']:.1f} s")
    return smoke.finish("failover")


if __name__ == "__main__":
    sys.exit(main())
