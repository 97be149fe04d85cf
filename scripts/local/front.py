"""The WeChat stand-in, the two service instances (their configuration
written from the data below) and HAProxy in front of them."""
import http.client
import json
import os
import socket
import subprocess

from layout import BALANCER_SOURCE, INSTANCES, MASTER_NAME, NODES, REDISES
from procs import Die, find_tool, launch, say, wait_for
import sentinel


def http_code(port, path, timeout=2):
    """The status of GET path on 127.0.0.1:port, or 0 when nothing answers."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", path)
        status = conn.getresponse().status
        conn.close()
        return status
    except (OSError, http.client.HTTPException):
        return 0


# ---- stand-in ------------------------------------------------------------------------


def start_standin(L):
    pid = L.standin_pid()
    if not pid.alive():
        if not os.access(L.standin_bin, os.X_OK):
            raise Die(f"no stand-in at {L.standin_bin} (build it: see TALENT_SERVER_BIN in scripts/cluster.sh)")
        L.port_free(L.standin_port, "stand-in")
        os.makedirs(L.standin_dir, exist_ok=True)
        launch(pid, [L.standin_bin, "--port", str(L.standin_port)], f"{L.standin_dir}/standin.log")
    wait_for(lambda: http_code(L.standin_port, "/__control/calls") == 200, 20,
             "stand-in did not answer within 20s", alive=pid.alive,
             gone=f"stand-in exited; see {L.standin_dir}/standin.log", interval=0.1)
    say(f"stand-in on port {L.standin_port}")


# ---- instances -----------------------------------------------------------------------


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        # A JSON string is a TOML basic string, once DEL (which TOML refuses raw) is escaped.
        return json.dumps(v, ensure_ascii=False).replace("\x7f", "\\u007f")
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    raise TypeError(f"no TOML for {v!r}")


def to_toml(tables):
    """{"a.b": {"key": value}} as TOML tables [a.b] of key = value lines."""
    out = []
    for name, keys in tables.items():
        out.append(f"[{name}]")
        out += [f"{k} = {toml_value(v)}" for k, v in keys.items()]
        out.append("")
    return "\n".join(out)


def instance_config(L, i):
    """What an instance runs with; every key not named keeps the service's
    default. Each lists the three Galera nodes (its connections all on the
    first that serves, moving on together when it fails) and the three
    Sentinels (it follows the Redis master)."""
    standin = f"http://127.0.0.1:{L.standin_port}"
    return {
        "server": {"address": f"127.0.0.1:{L.instance_port(i)}",
                   "accessLog": os.path.join(L.instance_dir(i), "access.log"),
                   "proxyProtocolFrom": [BALANCER_SOURCE]},
        "admin": {"address": f"127.0.0.1:{L.admin_port(i)}"},
        "database.default": {"hosts": [f"127.0.0.1:{L.sql_port(n)}" for n in NODES],
                             "user": "talent", "pass": L.password(), "name": "talent"},
        # A session is kept only once a replica holds it, so a failover
        # loses no login that was answered as done.
        "redis.default": {"sentinels": [f"127.0.0.1:{L.sentinel_port(s)}" for s in REDISES],
                          "masterName": MASTER_NAME, "ackReplicas": 1},
        "miniapp": {"appid": "wx0000000000000000", "appsecret": "local-standin-secret"},
        "wechat": {"apiBaseUrl": standin, "payBaseUrl": standin},
    }


def write_instance_conf(L, i):
    path = L.instance_conf(i)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(to_toml(instance_config(L, i)))
    os.chmod(path, 0o600)
    if subprocess.run([L.server_bin, "--check-config", path], stdout=subprocess.DEVNULL).returncode:
        raise Die(f"instance i{i}: generated {path} is refused (see above)")


def instance_redis(L):
    port = sentinel.master_port(L)
    if port is None:
        return "the master the Sentinels name"
    return f"the master the Sentinels name, 127.0.0.1:{port} now"


def start_instance(L, i):
    d, pid, port = L.instance_dir(i), L.instance_pid(i), L.instance_port(i)
    if not pid.alive():
        if not os.access(L.server_bin, os.X_OK):
            raise Die(f"no service binary at {L.server_bin}; build it (cmake -S . -B build -G Ninja "
                      "-DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target talent_server "
                      "wechat_standin) or set TALENT_SERVER_BIN")
        L.port_free(port, f"instance i{i}")
        os.makedirs(d, exist_ok=True)
        write_instance_conf(L, i)
        launch(pid, [L.server_bin, "--config", L.instance_conf(i)], f"{d}/server.log")
    wait_for(lambda: http_code(port, "/ping") == 200, 60, f"instance i{i} did not answer /ping within 60s",
             alive=pid.alive, gone=f"instance i{i} exited during start-up; see {d}/server.log",
             log=f"{d}/server.log", interval=0.1)
    say(f"instance i{i} on port {port} (MariaDB n1-n3, Redis: {instance_redis(L)})")


def stop_instance(L, i):
    # The graceful stop lets running requests answer (server.shutdownTimeoutMs).
    if L.instance_pid(i).stop(f"instance i{i}", 60):
        say(f"instance i{i} stopped")


# ---- HAProxy -------------------------------------------------------------------------


def health_path(L):
    if L.health_setting != "auto":
        return L.health_setting
    for i in INSTANCES:
        if L.instance_pid(i).alive():
            return "/readyz" if http_code(L.instance_port(i), "/readyz", 5) in (200, 503) else "/ping"
    raise Die("no instance runs to ask whether it serves /readyz")


HAPROXY_CFG = """\
global
    log stdout format raw local0
    stats socket {socket} mode 600 level admin

defaults
    mode http
    log global
    option httplog
    timeout connect 1s
    timeout client 30s
    # Longer than the longest answer of an instance with its settings (about
    # 60 s: a connection wait, a COMMIT without an answer and the Redis
    # commands around it; README, "Behind a load balancer"), so that HAProxy
    # never answers 504 for a request the instance still completes.
    timeout server 90s
    # A request whose connection failed is sent to the other instance.
    retries 2
    option redispatch 1

frontend talent
    bind 127.0.0.1:{port}
    default_backend instances

backend instances
    balance roundrobin
    option httpchk GET {path}
    http-check expect status 200
    default-server inter 500ms fall 2 rise 2 send-proxy-v2 check-send-proxy
    # Each caller's address reaches the instance in the PROXY header (the
    # duplicate guard keys on it); the health checks send one too.
    source {source}
    # A request whose connection failed never reached an instance: sent to
    # the other one. A request the instance took but did not answer may have
    # acted: only GET and HEAD are sent again; a POST gets the 502 (a replay
    # within the second would only meet the duplicate guard's refusal).
    retry-on conn-failure empty-response
    http-request disable-l7-retry unless METH_GET || METH_HEAD
    # Which instance answered, for tests that need one request on each.
    http-response set-header X-Served-By %[srv_name]
    # When no instance is ready, the cause is shared (the Redis master or
    # the database being replaced): every instance gets its requests anyway
    # (as a backup, unchecked) and answers them as the service does, with
    # the operation's own failure where it needs the missing part, instead of
    # HAProxy's "no server is available".
    option allbackups
"""


def write_haproxy_conf(L, path):
    servers = [f"    server i{i} 127.0.0.1:{L.instance_port(i)} check" for i in INSTANCES]
    servers += [f"    server i{i}-unready 127.0.0.1:{L.instance_port(i)} backup" for i in INSTANCES]
    with open(L.haproxy_cfg, "w") as f:
        f.write(HAPROXY_CFG.format(socket=L.haproxy_socket, port=L.haproxy_port, path=path,
                                   source=BALANCER_SOURCE) + "\n".join(servers) + "\n")


def checked_path(L):
    """The route the running HAProxy checks, from its configuration."""
    try:
        with open(L.haproxy_cfg) as f:
            for line in f:
                if line.strip().startswith("option httpchk GET "):
                    return line.split("GET ", 1)[1].strip()
    except OSError:
        pass
    return ""


def haproxy_servers(L):
    """[(server, status)] of each checked instance behind HAProxy, from its stats socket."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(L.haproxy_socket)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return []
    rows = [line.split(",") for line in data.decode(errors="replace").splitlines()]
    return [(r[1], r[17]) for r in rows if len(r) > 17 and r[0] == "instances"
            and r[1] != "BACKEND" and not r[1].endswith("-unready")]


def all_up(L):
    return sum(1 for _, status in haproxy_servers(L) if status == "UP") == len(INSTANCES)


def start_haproxy(L):
    pid = L.haproxy_pid()
    if pid.alive():
        path = checked_path(L)
    else:
        L.port_free(L.haproxy_port, "HAProxy")
        os.makedirs(L.haproxy_dir, exist_ok=True)
        path = health_path(L)
        write_haproxy_conf(L, path)
        haproxy = find_tool("haproxy")
        if subprocess.run([haproxy, "-c", "-q", "-f", L.haproxy_cfg]).returncode:
            raise Die(f"haproxy refuses {L.haproxy_cfg}")
        if os.path.lexists(L.haproxy_socket):
            os.remove(L.haproxy_socket)
        launch(pid, [haproxy, "-db", "-f", L.haproxy_cfg], f"{L.haproxy_dir}/haproxy.log")
    wait_for(lambda: all_up(L), 20, f"haproxy does not see both instances UP within 20s (checking {path})",
             alive=pid.alive, gone=f"haproxy exited; see {L.haproxy_dir}/haproxy.log",
             log=f"{L.haproxy_dir}/haproxy.log")
    say(f"haproxy on http://127.0.0.1:{L.haproxy_port}, both instances UP (checking {path})")


def stop_haproxy(L):
    if L.haproxy_pid().stop("haproxy", 30):
        say("haproxy stopped")


def stop_standin(L):
    if L.standin_pid().stop("stand-in", 30):
        say("stand-in stopped")
