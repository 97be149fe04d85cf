"""Redis r1-r3 (a master and two replicas, nothing persisted: each starts
empty) and the three Sentinels that watch them."""
import os
import signal
import time

from layout import MASTER_NAME, REDISES
from procs import Die, find_tool, launch, redis, redis_info, redis_ping, say, wait_for


def role_at(port):
    return redis_info(port, "replication").get("role", "")


def role(L, r):
    return role_at(L.redis_port(r))


def master_port(L):
    """The master's port as the Sentinels name it (the first that answers),
    or as the running Redis that says it is master when no Sentinel answers;
    None when neither."""
    for s in REDISES:
        if not L.sentinel_pid(s).alive():
            continue
        addr = redis(L.sentinel_port(s), "SENTINEL", "get-master-addr-by-name", MASTER_NAME)
        if isinstance(addr, list) and len(addr) == 2 and str(addr[1]).isdigit():
            return int(addr[1])
    for r in REDISES:
        if L.redis_pid(r).alive() and role(L, r) == "master":
            return L.redis_port(r)
    return None


def start_server(L, r, master=None):
    """Starts Redis r, a replica of the master on port `master` when given."""
    d, port = L.redis_dir(r), L.redis_port(r)
    L.port_free(port, f"Redis r{r}")
    os.makedirs(d, exist_ok=True)
    # A replica keeps the data set of its last full sync in dump.rdb, and
    # Redis loads that file at start even with saving off: a server back with
    # it would hold an old data set, and could even resume replication from
    # it. Every start is empty.
    try:
        os.remove(os.path.join(d, "dump.rdb"))
    except FileNotFoundError:
        pass
    argv = [find_tool("redis-server"), "--port", str(port), "--bind", "127.0.0.1", "--dir", d,
            "--logfile", f"{d}/redis.log", "--save", "", "--appendonly", "no", "--daemonize", "no",
            "--repl-diskless-sync-delay", "0"]
    if master:
        argv += ["--replicaof", "127.0.0.1", str(master)]
    launch(L.redis_pid(r), argv, f"{d}/redis.out")


def replicas(port):
    """The online replicas of the master on `port`, as their ports."""
    info = redis_info(port, "replication")
    return [int(v.split("port=", 1)[1].split(",", 1)[0]) for k, v in info.items()
            if k.startswith("slave") and k[5:].isdigit() and "state=online" in v]


def start_sentinel(L, s, master):
    d, port = L.sentinel_dir(s), L.sentinel_port(s)
    L.port_free(port, f"Sentinel s{s}")
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "sentinel.conf")
    # A fresh file each start: Sentinel rewrites it with what it learns.
    with open(conf, "w") as f:
        f.write(f"port {port}\nbind 127.0.0.1\ndir {d}\nlogfile {d}/sentinel.log\n"
                f"sentinel monitor {MASTER_NAME} 127.0.0.1 {master} 2\n"
                # Twice Sentinel's 1 s ping period: a Sentinel sends its first
                # PING to a just-promoted master only after a period, and with
                # 1000 it could take that master for down before the answer
                # came, and (its peers' votes on the old master still counted)
                # fail over once more while the first master took writes.
                f"sentinel down-after-milliseconds {MASTER_NAME} 2000\n"
                f"sentinel failover-timeout {MASTER_NAME} 5000\n"
                f"sentinel parallel-syncs {MASTER_NAME} 1\n")
    launch(L.sentinel_pid(s), [find_tool("redis-sentinel"), conf, "--port", str(port)],
           f"{d}/sentinel.out")


def sentinel_ready(L, s, want):
    """Sentinel s sees `want` replicas and the two other Sentinels."""
    reply = redis(L.sentinel_port(s), "SENTINEL", "MASTER", MASTER_NAME)
    if not isinstance(reply, list):
        return False
    fields = dict(zip(reply[::2], reply[1::2]))
    return fields.get("num-slaves") == str(want) and fields.get("num-other-sentinels") == "2"


def start(L):
    if not any(L.redis_pid(r).alive() for r in REDISES):
        # Nothing is persisted: every start is a new data set with r1 as master.
        start_server(L, 1)
        master = L.redis_port(1)
        wait_for(lambda: redis_ping(master), 20, "redis r1 did not answer within 20s",
                 alive=L.redis_pid(1).alive, gone="redis r1 exited during start-up",
                 log=os.path.join(L.redis_dir(1), "redis.log"), interval=0.1)
    else:
        master = master_port(L)
        if master is None:
            raise Die("Redis processes run but none is master; stop the cluster and start again")
        say(f"redis master on port {master} already running")
    for r in REDISES:
        if not L.redis_pid(r).alive():
            start_server(L, r, master)
    wait_for(lambda: len(replicas(master)) >= 2, 30,
             f"Redis master on port {master} has not 2 online replicas within 30s", interval=0.1)
    say(f"redis master on port {master} with 2 online replicas")

    launched = 0
    for s in REDISES:
        if not L.sentinel_pid(s).alive():
            start_sentinel(L, s, master)
            launched += 1
    deadline = time.monotonic() + 30
    for s in REDISES:
        wait_for(lambda: sentinel_ready(L, s, 2), max(0, deadline - time.monotonic()),
                 f"sentinel s{s} does not see 2 replicas and 2 other sentinels within 30s",
                 alive=L.sentinel_pid(s).alive, gone=f"sentinel s{s} exited during start-up",
                 log=os.path.join(L.sentinel_dir(s), "sentinel.log"))
    say(f"sentinels ready ({launched} started), master name '{MASTER_NAME}'")


def stop(L):
    """All at once: each takes a while to exit, and none needs the others."""
    files = [f for r in REDISES for f in (L.sentinel_pid(r), L.redis_pid(r))]
    signalled = [f for f in files if f.send(signal.SIGTERM) or f.remove()]
    for f in signalled:
        f.wait_gone(f"redis process of {f.path}", 60)
    say("redis and sentinels stopped")


def kill_master(L):
    master = master_port(L)
    if master is None:
        raise Die("no Redis master known")
    for r in REDISES:
        if L.redis_port(r) == master:
            if not L.redis_pid(r).send(signal.SIGKILL):
                raise Die(f"redis r{r} (master, port {master}) is not running")
            say(f"redis r{r} (master, port {master}) killed")
            return
    raise Die(f"the master on port {master} is not one of this cluster's")


def settled_master(L):
    """The master every running Sentinel names, once none of them is failing
    it over or takes it for down and it says it is master; None before."""
    named = set()
    for s in REDISES:
        if not L.sentinel_pid(s).alive():
            continue
        reply = redis(L.sentinel_port(s), "SENTINEL", "MASTER", MASTER_NAME)
        if not isinstance(reply, list):
            return None
        fields = dict(zip(reply[::2], reply[1::2]))
        flags = str(fields.get("flags", "")).split(",")
        if flags != ["master"] or not str(fields.get("port", "")).isdigit():
            return None
        named.add(int(fields["port"]))
    if len(named) != 1:
        return None
    port = named.pop()
    return port if role_at(port) == "master" else None


def restart(L, r):
    """Redis r back as a replica of the master the Sentinels name now, never
    as a master: a killed master back empty would take writes."""
    own = L.redis_port(r)
    if L.redis_pid(r).alive():
        raise Die(f"redis r{r} is running")
    found = []

    # Until the Sentinels have promoted a replica they may still name this
    # one; and while one of them still fails over, the master they name may
    # be replaced yet. A replica attached to such a master would acknowledge
    # the writes the next failover throws away.
    def other_master():
        m = settled_master(L)
        found[:] = [m]
        return m is not None and m != own
    wait_for(other_master, 30, "no other Redis master settled within 30s", interval=0.2)
    master = found[0]
    start_server(L, r, master)
    wait_for(lambda: own in replicas(master), 30,
             f"redis r{r} not an online replica of port {master} within 30s", interval=0.1)
    say(f"redis r{r} started as a replica of port {master}")
