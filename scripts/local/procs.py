"""Steps shared by scripts/stack.sh and scripts/cluster.sh: tools, pid files,
starting a server and waiting until it answers, stopping one by its pid and
waiting until it is gone, the MariaDB client and a minimal Redis client.

Every wait polls a condition with a bound and gives up at once when the
process it waits for has exited."""
import fnmatch
import hashlib
import os
import secrets
import shutil
import signal
import socket
import string
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DB_NAME = "talent"
DB_USER = "talent"
PREFIX = "script"  # the program's name in error lines, set by each program


class Die(Exception):
    """A failure reported as one line "<prefix>: <text>" and exit status 1."""


def run_main(prefix, main):
    global PREFIX
    PREFIX = prefix
    # Like a shell script: a closed pipe ends the program quietly.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
    except Die as e:
        sys.stdout.flush()
        print(f"{PREFIX}: {e}", file=sys.stderr)
        sys.exit(1)


def say(line):
    print(line, flush=True)


def find_tool(name):
    """The path of a tool, from PATH or the sbin folders a non-login root shell may lack."""
    path = shutil.which(name)
    if path:
        return path
    for d in ("/usr/sbin", "/usr/local/sbin", "/usr/bin"):
        if os.access(os.path.join(d, name), os.X_OK):
            return os.path.join(d, name)
    raise Die(f"{name} not found (run scripts/install-deps.sh)")


def db_password(directory):
    """TALENT_DB_PASSWORD, or one generated once into DIR/db_password (owner only)."""
    if os.environ.get("TALENT_DB_PASSWORD"):
        return os.environ["TALENT_DB_PASSWORD"]
    path = os.path.join(directory, "db_password")
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        os.makedirs(directory, exist_ok=True)
        pw = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(pw + "\n")
    with open(path) as f:
        return f.readline().rstrip("\n")


def sql_quote(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "''") + "'"


def shell_quote(s):
    """As bash's printf %q writes it, so that the exports read the same."""
    if s == "":
        return "''"
    if any(ord(c) < 32 or ord(c) == 127 for c in s):
        esc = {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\\": "\\\\", "'": "\\'"}
        return "$'" + "".join(esc.get(c, c if ord(c) >= 32 and ord(c) != 127 else
                                      f"\\{ord(c):03o}") for c in s) + "'"
    out = []
    for i, c in enumerate(s):
        if c in " !\"$&'()*,;<>?[\\]^`{|}" or (i == 0 and c in "#~"):
            out.append("\\")
        out.append(c)
    return "".join(out)


def short_socket(path, tag, key=None):
    """Unix socket paths are limited to 107 bytes; a deep checkout falls back to
    /tmp, to a name made of `tag` and a digest of `key` (default: the path)."""
    if len(path) <= 100:
        return path
    digest = hashlib.md5((key or path).encode()).hexdigest()[:12]
    return os.path.join(os.environ.get("TMPDIR", "/tmp"), f"{tag}-{digest}.sock")


def wait_for(condition, seconds, failure, alive=None, gone=None, log=None, interval=0.2):
    """Polls `condition` until it holds; raises Die(failure) after `seconds`,
    or Die(gone) at once when `alive` says the process exited. Either way the
    end of `log`, when given, is shown first."""
    deadline = time.monotonic() + seconds
    while not condition():
        exited = alive is not None and not alive()
        if exited or time.monotonic() >= deadline:
            if log:
                tail(log)
            raise Die(gone if exited else failure)
        time.sleep(interval)


def tail(path, lines=15):
    """Shows the end of a log beside an error."""
    try:
        with open(path, errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-lines:]))
    except OSError:
        pass


# ---- pid files ------------------------------------------------------------------


class PidFile:
    """A process recorded by its pid and, when `pattern` is set, a glob of its
    command line (kept on the file's second line): only a live process that
    matches both is ever signalled, so a reused pid is never taken for ours."""

    def __init__(self, path, pattern=None):
        self.path = path
        self.pattern = pattern

    def pid(self):
        """The pid when that process is alive (not a zombie) and still matches; else None."""
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        if not lines or not lines[0].isdigit():
            return None
        pid = int(lines[0])
        pattern = lines[1] if len(lines) > 1 else None
        if self.pattern is not None and not pattern:
            return None
        try:
            if pattern:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
                if not fnmatch.fnmatchcase(cmdline, pattern):
                    return None
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return None
        # An exited process not yet reaped is a zombie; so is a leader thread
        # that ended while the server's other threads still shut down.
        if state == "Z" and len(os.listdir(f"/proc/{pid}/task")) <= 1:
            return None
        return pid

    def alive(self):
        return self.pid() is not None

    def send(self, sig):
        """Sends `sig` when the process is ours; False when it is not running."""
        pid = self.pid()
        if pid is None:
            return False
        try:
            os.kill(pid, sig)
        except OSError:
            return False
        return True

    def wait_gone(self, what, seconds, interval=0.2):
        wait_for(lambda: not self.alive(), seconds,
                 f"{what} did not stop within {seconds}s", interval=interval)
        self.remove()

    def stop(self, what, seconds, sig=signal.SIGTERM):
        """Signals the process and waits until it is gone; False when it was not running."""
        if not self.send(sig):
            self.remove()
            return False
        self.wait_gone(what, seconds)
        return True

    def remove(self):
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass


def launch(pid_file, argv, log):
    """Starts argv in a session of its own (so an interrupted caller does not
    take it down), output appended to `log`, and records its pid and command
    line pattern in pid_file (None: the server writes its own). Returns the
    Popen: poll() tells an exit."""
    with open(log, "ab") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    if pid_file is not None:
        with open(pid_file.path, "w") as f:
            f.write(f"{proc.pid}\n{pid_file.pattern}\n")
        # Popen returns once the exec began, while the new command line may
        # still be empty: wait until it shows, or the program has exited.
        wait_for(lambda: pid_file.alive() or proc.poll() is not None, 10,
                 f"{pid_file.path} did not start within 10s", interval=0.01)
    return proc


def listening(port):
    """Whether some process listens on TCP port `port`, on any address."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


# ---- MariaDB ---------------------------------------------------------------------


def mariadb_argv(sock, *args):
    return [find_tool("mariadb"), "--no-defaults", f"--socket={sock}", "--user=root",
            "--default-character-set=utf8mb4", *args]


def mariadb(sock, *args, sql=None, stdin=None, check=True, what="the mariadb client"):
    """Runs the mariadb client as root on `sock`; the SQL in `sql` or the file
    object `stdin`. Returns its output; on failure raises Die when `check`."""
    r = subprocess.run(mariadb_argv(sock, *args), input=sql, stdin=stdin,
                       stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        if check:
            raise Die(f"{what} failed")
        return None
    return r.stdout


def user_sql(password, scratch):
    """The database and the application user, safe to repeat (the password may
    have changed). `scratch` also grants the talent_* databases of tests."""
    pw = sql_quote(password)
    hosts = ("127.0.0.1", "localhost")
    lines = [f"CREATE DATABASE IF NOT EXISTS `{DB_NAME}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"]
    lines += [f"CREATE USER IF NOT EXISTS '{DB_USER}'@'{h}' IDENTIFIED BY {pw};" for h in hosts]
    lines += [f"ALTER USER '{DB_USER}'@'{h}' IDENTIFIED BY {pw};" for h in hosts]
    lines += [f"GRANT ALL PRIVILEGES ON `{DB_NAME}`.* TO '{DB_USER}'@'{h}';" for h in hosts]
    if scratch:
        lines += [f"GRANT ALL PRIVILEGES ON `{DB_NAME}\\_%`.* TO '{DB_USER}'@'{h}';" for h in hosts]
        lines.append("FLUSH PRIVILEGES;")
    return "\n".join(lines) + "\n"


def load_database(sock, files):
    """Drops database talent and loads `files` into a new one."""
    mariadb(sock, sql=f"DROP DATABASE IF EXISTS `{DB_NAME}`;\n"
            f"CREATE DATABASE `{DB_NAME}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\n")
    for path in files:
        with open(path) as f:
            mariadb(sock, DB_NAME, stdin=f, what=f"loading {path}")


# ---- Redis -----------------------------------------------------------------------


def redis(port, *args, timeout=5):
    """One command to the Redis (or Sentinel) on 127.0.0.1:port: its reply
    (str, int, list or None), an Exception for an error reply, or None when
    nothing answers."""
    payload = f"*{len(args)}\r\n" + "".join(f"${len(str(a).encode())}\r\n{a}\r\n" for a in args)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(payload.encode())
            return _reply(s.makefile("rb"))
    except (OSError, ValueError):
        return None


def _reply(f):
    line = f.readline()
    if not line.endswith(b"\r\n"):
        raise ValueError("connection closed")
    kind, rest = line[:1], line[1:-2].decode(errors="replace")
    if kind == b"+":
        return rest
    if kind == b"-":
        return Exception(rest)
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        return None if n < 0 else f.read(n + 2)[:-2].decode(errors="replace")
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_reply(f) for _ in range(n)]
    raise ValueError("not a Redis reply")


def redis_ping(port):
    return redis(port, "PING") == "PONG"


def redis_info(port, section):
    """INFO `section` as a dict, or {} when nothing answers."""
    text = redis(port, "INFO", section)
    if not isinstance(text, str):
        return {}
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
