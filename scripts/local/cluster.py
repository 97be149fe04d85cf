"""A local cluster for this checkout, on loopback only: three MariaDB Galera
nodes, a Redis master with two replicas watched by three Sentinels, the
WeChat stand-in, two service instances and HAProxy in front of them.

  scripts/cluster.sh start        start what is not running, waiting until each part is ready
  scripts/cluster.sh stop         stop what this script started and wait until it is gone
  scripts/cluster.sh status       one line per part; exit 0 when every part is up
  scripts/cluster.sh env          print shell exports: addresses and the database password
  scripts/cluster.sh sql N [ARGS] the mariadb client as root on node N, database talent
                                  (SQL on stdin, or -e "...")
  scripts/cluster.sh reset-db     load db/schema.sql, reference.sql and demo.sql again
  scripts/cluster.sh bench [ARGS] scripts/bench.sh through HAProxy against the running
                                  cluster (its data reloaded first, as reset-db)
Faults, for failover tests:
  scripts/cluster.sh stop-node N | kill-node N     SIGTERM (waits for the exit) or SIGKILL
  scripts/cluster.sh pause-node N | resume-node N  SIGSTOP (a hung node) or SIGCONT
  scripts/cluster.sh start-node N                  rejoin; after a SIGKILL the node's position
                                                   is recovered first, so it gets IST, not SST
                                                   (recover-node N is the same)
  scripts/cluster.sh kill-redis-master             SIGKILL the master Sentinel names now
  scripts/cluster.sh start-redis N                 restart Redis N as a replica of the master
                                                   Sentinel names now (never as a master: a
                                                   killed master back empty would take writes)
  scripts/cluster.sh stop-instance N | start-instance N
                                                   graceful stop (SIGTERM) and start of service N

Each instance lists the three Galera nodes and the three Sentinels. HAProxy
reaches the instances from 127.0.1.1 with a PROXY protocol header naming the
caller (see BALANCER_SOURCE); other local clients are plain callers. Data,
logs and generated configuration live in .stack/cluster/. Every process is started in
a session of its own with its pid in a pid file beside its data; the pid file
also holds a pattern of its command line, and only a live process matching
both is ever signalled.

Settings (environment):
  TALENT_CLUSTER_PORT_BASE     first of the 100 ports used (default 29300):
                               +1..3 MariaDB, +11..13 Galera, +21..23 IST, +31..33 SST,
                               +41..43 Redis, +51..53 Sentinel, +61..62 the instances,
                               +71..72 their admin addresses (builds that have one),
                               +80 HAProxy, +90 the stand-in
  TALENT_SERVER_BIN            service binary (default build/talent_server, the
                               RelWithDebInfo build of scripts/run.sh)
  TALENT_STANDIN_BIN           stand-in binary (default build/wechat_standin)
  TALENT_CLUSTER_HEALTH_PATH   the route HAProxy checks on each instance: "auto" (default)
                               takes /readyz when the build serves it, /ping otherwise
  TALENT_DB_PASSWORD           password of the database user talent (default: generated
                               once into .stack/cluster/db_password)"""
import contextlib
import io
import os
import signal
import sys
import time

import front
import galera
import sentinel
from layout import INSTANCES, MASTER_NAME, NODES, REDISES, Layout
from procs import DB_NAME, ROOT, Die, run_main, say, shell_quote


class Usage(Exception):
    pass


def warn_ephemeral(L):
    """Ports inside the kernel's range for outgoing connections may be taken
    at any moment by some client's socket: a Galera joiner then cannot bind
    its state-transfer port and aborts."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        return
    if L.base <= high and L.base + 99 >= low:
        print(f"cluster: warning: ports {L.base}-{L.base + 99} overlap the ephemeral range "
              f"{low}-{high}; a start may fail at random (choose TALENT_CLUSTER_PORT_BASE below "
              f"{low - 100})", file=sys.stderr)


def start(L):
    started = time.monotonic()
    warn_ephemeral(L)
    os.makedirs(L.dir, exist_ok=True)
    galera.start(L)
    sentinel.start(L)
    front.start_standin(L)
    for i in INSTANCES:
        front.start_instance(L, i)
    front.start_haproxy(L)
    say(f"cluster ready in {int(time.monotonic() - started)} s: http://127.0.0.1:{L.haproxy_port}")


def stop(L):
    front.stop_haproxy(L)
    for i in INSTANCES:
        front.stop_instance(L, i)
    front.stop_standin(L)
    sentinel.stop(L)
    galera.stop(L)
    say("cluster stopped")


def status(L):
    """One line per part; 1 when any part is not up."""
    ok = 0
    for n in NODES:
        if L.node_pid(n).alive():
            state = galera.node_state(L, n) or ("", "", "")
            say(f"galera n{n}: {state[0] or 'no answer'} (port {L.sql_port(n)}, cluster size {state[2] or '?'})")
            ok |= state[:2] != ("Synced", "ON")
        else:
            say(f"galera n{n}: not running")
            ok = 1
    master = sentinel.master_port(L)
    for r in REDISES:
        if L.redis_pid(r).alive():
            role = sentinel.role(L, r)
            say(f"redis r{r}: {role or 'no answer'} (port {L.redis_port(r)})")
            ok |= not role
        else:
            say(f"redis r{r}: not running")
            ok = 1
    for s in REDISES:
        if L.sentinel_pid(s).alive() and sentinel.sentinel_ready(L, s, 2):
            say(f"sentinel s{s}: master '{MASTER_NAME}' at 127.0.0.1:{master}, 2 replicas, "
                f"2 other sentinels (port {L.sentinel_port(s)})")
        elif L.sentinel_pid(s).alive():
            say(f"sentinel s{s}: running, master '{MASTER_NAME}' at {master or '?'} "
                "(not all replicas or sentinels seen)")
            ok = 1
        else:
            say(f"sentinel s{s}: not running")
            ok = 1
    if L.standin_pid().alive():
        say(f"stand-in: running (port {L.standin_port})")
    else:
        say("stand-in: not running")
        ok = 1
    for i in INSTANCES:
        if L.instance_pid(i).alive() and front.http_code(L.instance_port(i), "/ping") == 200:
            say(f"instance i{i}: serving (port {L.instance_port(i)}, MariaDB n1-n3, Redis through the Sentinels)")
        else:
            say(f"instance i{i}: not serving")
            ok = 1
    if L.haproxy_pid().alive():
        servers = "".join(f"{name} {state} " for name, state in front.haproxy_servers(L))
        say(f"haproxy: http://127.0.0.1:{L.haproxy_port}, {servers or 'no stats'}"
            f"(checking {front.checked_path(L)})")
        ok |= not front.all_up(L)
    else:
        say("haproxy: not running")
        ok = 1
    return int(ok)


def env(L):
    exports = [
        ("TALENT_CLUSTER_URL", f"http://127.0.0.1:{L.haproxy_port}"),
        ("TALENT_CLUSTER_MYSQL_PORTS", " ".join(str(L.sql_port(n)) for n in NODES)),
        ("TALENT_CLUSTER_INSTANCE_PORTS", " ".join(str(L.instance_port(i)) for i in INSTANCES)),
        ("TALENT_CLUSTER_SENTINELS", ",".join(f"127.0.0.1:{L.sentinel_port(s)}" for s in REDISES)),
        ("TALENT_CLUSTER_MASTER_NAME", MASTER_NAME),
        ("TALENT_CLUSTER_STANDIN_PORT", str(L.standin_port)),
        ("TALENT_DB_PASSWORD", L.password()),
    ]
    for key, value in exports:
        say(f"export {key}={shell_quote(value)}")


def index(what, text, count):
    if not (len(text) == 1 and text in "123456789") or int(text) > count:
        raise Die(f"no {what} '{text}' (1 to {count})")
    return int(text)


def signal_node(L, n, sig, done):
    if not L.node_pid(n).send(sig):
        raise Die(f"galera n{n} is not running")
    say(done)


def start_node(L, n):
    if not galera.running(L):
        raise Die("no Galera node runs to join; use start")
    galera.start_node(L, n)
    galera.wait_synced(L, n, 300)


def bench(L, args):
    with contextlib.redirect_stdout(io.StringIO()):
        whole = status(L) == 0
    if not whole:
        raise Die("the cluster is not whole; see scripts/cluster.sh status")
    os.environ["BENCH_TARGET"] = os.path.join(ROOT, "scripts", "bench-cluster.sh")
    bench_sh = os.path.join(ROOT, "scripts", "bench.sh")
    os.execv(bench_sh, [bench_sh, *args])


def main(argv):
    try:
        if not argv:
            raise Usage()
        cmd, args = argv[0], argv[1:]
        L = Layout()
        L.tools()
        node = lambda: index("node", args[0], len(NODES))
        verbs = {  # verb: (number of arguments, action); None: any number
            "start": (0, lambda: start(L)),
            "stop": (0, lambda: stop(L)),
            "status": (0, lambda: status(L)),
            "env": (0, lambda: env(L)),
            "sql": (None, lambda: os.execv(galera.node_argv(L, node(), DB_NAME)[0],
                                           galera.node_argv(L, node(), DB_NAME, *args[1:]))),
            "bench": (None, lambda: bench(L, args)),
            "reset-db": (0, lambda: galera.reset_db(L)),
            "stop-node": (1, lambda: galera.stop_node(L, node())),
            "kill-node": (1, lambda: signal_node(L, node(), signal.SIGKILL, f"galera n{node()} killed")),
            "pause-node": (1, lambda: signal_node(L, node(), signal.SIGSTOP, f"galera n{node()} sent SIGSTOP")),
            "resume-node": (1, lambda: signal_node(L, node(), signal.SIGCONT, f"galera n{node()} sent SIGCONT")),
            "start-node": (1, lambda: start_node(L, node())),
            "recover-node": (1, lambda: start_node(L, node())),
            "kill-redis-master": (0, lambda: sentinel.kill_master(L)),
            "start-redis": (1, lambda: sentinel.restart(L, index("redis", args[0], len(REDISES)))),
            "stop-instance": (1, lambda: front.stop_instance(L, index("instance", args[0], len(INSTANCES)))),
            "start-instance": (1, lambda: front.start_instance(L, index("instance", args[0], len(INSTANCES)))),
        }
        if cmd not in verbs:
            raise Usage()
        count, action = verbs[cmd]
        if (count is not None and len(args) != count) or (cmd == "sql" and not args):
            raise Usage()
        result = action()
        return result if isinstance(result, int) else 0
    except Usage:
        print(__doc__, file=sys.stderr)
        return 2


if __name__ == "__main__":
    run_main("cluster", main)
