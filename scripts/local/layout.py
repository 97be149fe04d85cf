"""Where each part of the local cluster lives: its ports (all from
TALENT_CLUSTER_PORT_BASE), folders, pid files and the tools it runs."""
import os

from procs import ROOT, Die, PidFile, db_password, find_tool, listening, short_socket

MASTER_NAME = "talent"
NODES = (1, 2, 3)
REDISES = (1, 2, 3)
INSTANCES = (1, 2)
# HAProxy connects to the instances from this address, and only it is listed
# in their server.proxyProtocolFrom: a connection from it starts with a PROXY
# protocol header naming the caller. Tools and tests that talk to an instance
# directly (from 127.0.0.1 or any other loopback address) are plain callers.
BALANCER_SOURCE = "127.0.1.1"


def _base():
    text = os.environ.get("TALENT_CLUSTER_PORT_BASE", "29300")
    if not text.isdigit() or not 1024 <= int(text) <= 65435:
        raise Die("TALENT_CLUSTER_PORT_BASE must be a number from 1024 to 65435")
    return int(text)


class Layout:
    def __init__(self):
        self.base = base = _base()
        self.dir = os.path.join(ROOT, ".stack", "cluster")
        self.haproxy_port = base + 80
        self.standin_port = base + 90
        self.standin_dir = os.path.join(self.dir, "standin")
        self.haproxy_dir = os.path.join(self.dir, "haproxy")
        self.haproxy_cfg = os.path.join(self.haproxy_dir, "haproxy.cfg")
        self.haproxy_socket = short_socket(os.path.join(self.haproxy_dir, "admin.sock"),
                                           "talent-cluster")
        self.schema_mark = os.path.join(self.dir, "galera", "schema-loaded")
        self.sst_archive = os.path.join(self.dir, "galera", "sst_log_archive")
        self.server_bin = os.environ.get("TALENT_SERVER_BIN") or os.path.join(ROOT, "build", "talent_server")
        self.standin_bin = os.environ.get("TALENT_STANDIN_BIN") or os.path.join(ROOT, "build", "wechat_standin")
        # The route HAProxy checks on each instance. /readyz answers 503 while
        # the instance's MariaDB or Redis fails and as soon as a graceful stop
        # begins, so HAProxy stops sending to it before its listener closes;
        # /ping only shows that the process serves. "auto" takes /readyz when
        # the running build serves it and /ping otherwise; a path forces it.
        self.health_setting = os.environ.get("TALENT_CLUSTER_HEALTH_PATH") or "auto"

    # +1..3 MariaDB, +11..13 Galera, +21..23 IST, +31..33 SST, +41..43 Redis,
    # +51..53 Sentinel, +61..62 the instances, +71..72 their admin addresses.
    def sql_port(self, n): return self.base + n
    def gcomm_port(self, n): return self.base + 10 + n
    def ist_port(self, n): return self.base + 20 + n
    def sst_port(self, n): return self.base + 30 + n
    def redis_port(self, r): return self.base + 40 + r
    def sentinel_port(self, s): return self.base + 50 + s
    def instance_port(self, i): return self.base + 60 + i
    def admin_port(self, i): return self.base + 70 + i

    def node_dir(self, n): return os.path.join(self.dir, "galera", f"n{n}")
    def redis_dir(self, r): return os.path.join(self.dir, "redis", f"r{r}")
    def sentinel_dir(self, s): return os.path.join(self.dir, "sentinel", f"s{s}")
    def instance_dir(self, i): return os.path.join(self.dir, "instance", f"i{i}")

    def node_socket(self, n):
        return short_socket(os.path.join(self.node_dir(n), "mysql.sock"), "talent-cluster")

    def node_cnf(self, n): return os.path.join(self.node_dir(n), "my.cnf")

    # Each pid file holds the pid and a glob of the command line it must show.
    def node_pid(self, n):
        return PidFile(os.path.join(self.node_dir(n), "pid"), f"*mariadbd*--defaults-file={self.node_cnf(n)}*")

    def redis_pid(self, r):
        return PidFile(os.path.join(self.redis_dir(r), "pid"), f"*redis*{self.redis_port(r)}*")

    def sentinel_pid(self, s):
        return PidFile(os.path.join(self.sentinel_dir(s), "pid"), f"*redis*{self.sentinel_port(s)}*")

    def instance_conf(self, i): return os.path.join(self.instance_dir(i), "config.toml")

    def instance_pid(self, i):
        return PidFile(os.path.join(self.instance_dir(i), "pid"), f"*--config {self.instance_conf(i)}*")

    def standin_pid(self):
        return PidFile(os.path.join(self.standin_dir, "pid"), f"*--port {self.standin_port}*")

    def haproxy_pid(self):
        return PidFile(os.path.join(self.haproxy_dir, "pid"), f"*haproxy*{self.haproxy_cfg}*")

    def password(self):
        return db_password(self.dir)

    def port_free(self, port, what):
        """Fails when something that is not ours listens on `port`."""
        if listening(port):
            raise Die(f"port {port} ({what}) is in use by a process this script did not start; "
                      "stop it or set TALENT_CLUSTER_PORT_BASE")

    @staticmethod
    def tools():
        """Checks once what the cluster needs; the SST scripts want rsync and ss."""
        for name in ("mariadb", "mariadbd", "redis-server", "redis-sentinel", "haproxy", "rsync", "ss"):
            find_tool(name)
        if not os.path.isfile("/usr/lib/galera/libgalera_smm.so"):
            raise Die("galera-4 is not installed (run scripts/install-deps.sh)")
