"""The three MariaDB Galera nodes: their my.cnf, start (bootstrap, join, or
rejoin after a kill at the recovered position), the wait until Synced, and
the stop one at a time."""
import os
import re
import shutil
import subprocess
import sys
import time

from layout import NODES
from procs import (DB_NAME, ROOT, Die, find_tool, launch, load_database, mariadb, mariadb_argv,
                   say, tail, user_sql, wait_for)


def as_mysql():
    """mariadbd drops from root to mysql: the rsync SST daemon a root server
    starts writes as nobody and the transfer fails."""
    return os.getuid() == 0


def chown_mysql(*paths):
    if as_mysql():
        subprocess.run(["chown", "-R", "mysql:mysql", *paths], check=True)


def node_argv(L, n, *args):
    """The mariadb client as root on node n."""
    return mariadb_argv(L.node_socket(n), "--connect-timeout=2", *args)


def node_sql(L, n, *args, **kw):
    return mariadb(L.node_socket(n), "--connect-timeout=2", *args, **kw)


def node_state(L, n):
    """(wsrep_local_state_comment, wsrep_ready, wsrep_cluster_size), or None when it does not answer."""
    r = subprocess.run(node_argv(L, n, "--batch", "--skip-column-names", "-e",
                                 "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state_comment',"
                                 "'wsrep_ready','wsrep_cluster_size')"),
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if r.returncode != 0:
        return None
    v = dict(line.split("\t", 1) for line in r.stdout.splitlines() if "\t" in line)
    return (v.get("wsrep_local_state_comment", ""), v.get("wsrep_ready", ""),
            v.get("wsrep_cluster_size", ""))


def node_synced(L, n):
    state = node_state(L, n)
    return state is not None and state[:2] == ("Synced", "ON")


def write_cnf(L, n):
    d = L.node_dir(n)
    options = [("user", "mysql")] if as_mysql() else []
    options += [
        ("datadir", f"{d}/data"), ("socket", L.node_socket(n)), ("pid-file", f"{d}/mariadbd.pid"),
        ("log-error", f"{d}/error.log"), ("port", L.sql_port(n)), ("bind-address", "127.0.0.1"),
        ("skip-name-resolve", None), ("character-set-server", "utf8mb4"),
        ("collation-server", "utf8mb4_general_ci"), ("max-connections", 200),
        ("innodb-buffer-pool-size", "32M"), ("innodb-log-file-size", "16M"),
        ("innodb-flush-log-at-trx-commit", 2), ("binlog-format", "ROW"),
        ("innodb-autoinc-lock-mode", 2), ("default-storage-engine", "InnoDB"),
        ("wsrep-on", "ON"), ("wsrep-provider", "/usr/lib/galera/libgalera_smm.so"),
        ("wsrep-cluster-name", "talent-local"),
        ("wsrep-cluster-address", "gcomm://" + ",".join(f"127.0.0.1:{L.gcomm_port(m)}" for m in NODES)),
        ("wsrep-node-name", f"n{n}"), ("wsrep-node-address", "127.0.0.1"),
        ("wsrep-node-incoming-address", f"127.0.0.1:{L.sql_port(n)}"),
        ("wsrep-sst-receive-address", f"127.0.0.1:{L.sst_port(n)}"), ("wsrep-sst-method", "rsync"),
        # Short failure detection: a killed node stalls commits on the others ~3 s, not ~6 s.
        ("wsrep-provider-options", '"' + ";".join([
            f"gmcast.listen_addr=tcp://127.0.0.1:{L.gcomm_port(n)}", f"ist.recv_addr=127.0.0.1:{L.ist_port(n)}",
            "gcache.size=32M", "evs.keepalive_period=PT0.5S", "evs.inactive_check_period=PT0.5S",
            "evs.suspect_timeout=PT2S", "evs.inactive_timeout=PT4S", "evs.install_timeout=PT4S"]) + '"'),
    ]
    lines = ["[mysqld]"] + [k if v is None else f"{k}={v}" for k, v in options]
    # Else the SST archives its logs in /tmp/sst_log_archive.
    lines += ["", "[sst]", f"sst-log-archive-dir={L.sst_archive}"]
    with open(L.node_cnf(n), "w") as f:
        f.write("\n".join(lines) + "\n")


def grastate(L, n, field):
    try:
        with open(os.path.join(L.node_dir(n), "data", "grastate.dat")) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return ""


def recover_position(L, n):
    """A node that was killed has seqno -1 in grastate.dat and would ask for a
    full state transfer; its last committed position is read from InnoDB
    instead (without networking, so no client reaches this short run)."""
    d = L.node_dir(n)
    log = os.path.join(d, "recover.log")
    if os.path.exists(log):
        os.remove(log)
    chown_mysql(d)
    try:
        r = subprocess.run([find_tool("mariadbd"), f"--defaults-file={L.node_cnf(n)}", "--wsrep-recover",
                            "--skip-networking", f"--log-error={log}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        failed = r.returncode != 0
    except subprocess.TimeoutExpired:
        failed = True
    if failed:
        tail(log)
        raise Die(f"node n{n}: position recovery failed")
    with open(log, errors="replace") as f:
        found = re.findall(r"Recovered position: *([0-9a-f-]*:-?[0-9]*)", f.read())
    if not found:
        tail(log)
        raise Die(f"node n{n}: no recovered position in {log}")
    return found[-1]


def start_node(L, n, bootstrap=False):
    pid = L.node_pid(n)
    if pid.alive():
        say(f"galera n{n} already running")
        return
    L.port_free(L.sql_port(n), f"MariaDB n{n}")
    L.port_free(L.gcomm_port(n), f"Galera n{n}")
    os.makedirs(os.path.join(L.node_dir(n), "data"), exist_ok=True)
    os.makedirs(L.sst_archive, exist_ok=True)
    write_cnf(L, n)
    if os.path.lexists(L.node_socket(n)):
        os.remove(L.node_socket(n))
    # --defaults-file first: the SST scripts read the same file, never /etc/mysql.
    argv = [find_tool("mariadbd"), f"--defaults-file={L.node_cnf(n)}"]
    if bootstrap:
        argv.append("--wsrep-new-cluster")
    if grastate(L, n, "seqno") == "-1":
        position = recover_position(L, n)
        say(f"galera n{n}: recovered position {position}")
        argv.append(f"--wsrep-start-position={position}")
    chown_mysql(L.node_dir(n), L.sst_archive)
    launch(pid, argv, os.path.join(L.node_dir(n), "mariadbd.out"))
    say(f"galera n{n} starting ({'bootstrap' if bootstrap else 'join'}, port {L.sql_port(n)})")


def wait_synced(L, n, seconds):
    """Waits until node n is Synced and ready; fails at once when it exits (a
    failed state transfer makes a joiner exit)."""
    started = time.monotonic()
    log = os.path.join(L.node_dir(n), "error.log")
    wait_for(lambda: node_synced(L, n), seconds, f"galera n{n} not Synced within {seconds}s",
             alive=L.node_pid(n).alive, gone=f"galera n{n} exited during start-up; see {log}", log=log)
    say(f"galera n{n} Synced ({int(time.monotonic() - started)} s)")


def running(L):
    return [n for n in NODES if L.node_pid(n).alive()]


def bootstrap_node(L):
    """The node to start a stopped cluster from: the one marked
    safe_to_bootstrap (the last to leave), else the one with the highest
    committed position, which is then marked."""
    for n in NODES:
        if grastate(L, n, "safe_to_bootstrap") == "1":
            return n
    best, best_seqno = None, -2
    for n in NODES:
        if not os.path.isfile(os.path.join(L.node_dir(n), "data", "grastate.dat")):
            continue
        seqno = grastate(L, n, "seqno")
        if seqno == "-1":
            seqno = recover_position(L, n).rsplit(":", 1)[1]
        seqno = int(seqno) if seqno.lstrip("-").isdigit() else 0
        if seqno > best_seqno:
            best, best_seqno = n, seqno
    if best is None:
        raise Die("no Galera node has a state to start from")
    print(f"galera: no node was the last to leave; n{best} has the highest position ({best_seqno})",
          file=sys.stderr)
    path = os.path.join(L.node_dir(best), "data", "grastate.dat")
    with open(path) as f:
        text = re.sub(r"^safe_to_bootstrap:.*$", "safe_to_bootstrap: 1", f.read(), flags=re.M)
    with open(path, "w") as f:
        f.write(text)
    return best


def install_first_node(L):
    d = L.node_dir(1)
    say(f"galera: initialising n1 in {d}/data")
    shutil.rmtree(os.path.join(L.dir, "galera"), ignore_errors=True)
    os.makedirs(os.path.join(d, "data"))
    chown_mysql(os.path.join(L.dir, "galera"))
    log = os.path.join(L.dir, "install-db.log")
    with open(log, "w") as out:
        r = subprocess.run([find_tool("mariadb-install-db"), "--no-defaults",
                            *(["--user=mysql"] if as_mysql() else []), f"--datadir={d}/data",
                            "--auth-root-authentication-method=normal", "--skip-test-db"],
                           stdout=out, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        tail(log)
        raise Die(f"mariadb-install-db failed; see {log}")


def prepare_database(L, n, reload=False):
    """The application user on every start (its password may have changed),
    the schema, reference tables and demo data only once; they replicate to
    the other nodes."""
    node_sql(L, n, sql=user_sql(L.password(), scratch=False))
    if os.path.exists(L.schema_mark) and not reload:
        return
    if os.path.exists(L.schema_mark):
        os.remove(L.schema_mark)
    files = ["db/schema.sql", "db/reference.sql", "db/demo.sql"]
    load_database(L.node_socket(n), [os.path.join(ROOT, f) for f in files])
    open(L.schema_mark, "w").close()
    say(f"galera: database {DB_NAME} loaded from {', '.join(files)}")


def start(L):
    up = running(L)
    if not up:
        fresh = (not os.path.isdir(os.path.join(L.node_dir(1), "data", "mysql"))
                 and not any(os.path.isfile(os.path.join(L.node_dir(n), "data", "grastate.dat"))
                             for n in NODES[1:]))
        if fresh:
            install_first_node(L)
            first = 1
        else:
            first = bootstrap_node(L)
        start_node(L, first, bootstrap=True)
        up = [first]
    first = up[0]
    wait_synced(L, first, 120)
    prepare_database(L, first)
    for n in NODES:
        if n not in up:
            start_node(L, n)
    # Joiners start together: a second one waits for the donor, which is
    # still faster than one after the other.
    for n in NODES:
        wait_synced(L, n, 300)


def stop_node(L, n):
    if L.node_pid(n).stop(f"galera n{n}", 120):
        say(f"galera n{n} stopped")


def stop(L):
    """One at a time, highest first: the last to leave is marked
    safe_to_bootstrap and starts the cluster next time."""
    for n in sorted(running(L), reverse=True):
        stop_node(L, n)


def reset_db(L):
    up = running(L)
    if not up or not node_synced(L, up[0]):
        raise Die("no Galera node is Synced; use start")
    prepare_database(L, up[0], reload=True)
