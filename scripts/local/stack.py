"""Private MariaDB and Redis for this checkout, one pair per NAME, so tests
("test") can run while a local service ("dev") is up.

  scripts/stack.sh start NAME          start both (no-op if already running)
  scripts/stack.sh stop NAME           stop both and wait until they are gone
  scripts/stack.sh status NAME         exit 0 when both answer
  scripts/stack.sh reset-db NAME [--demo]
                                       recreate database `talent` from db/*.sql
  scripts/stack.sh env NAME            print shell exports for the service/tests
  scripts/stack.sh has-schema NAME     exit 0 when every table of db/schema.sql exists
  scripts/stack.sh restart-mysql|start-redis|stop-redis NAME
                                       single-server steps for outage tests
  scripts/stack.sh pause-mysql|resume-mysql NAME
                                       freeze MariaDB (SIGSTOP) and let it go on
                                       (SIGCONT), for tests of a server that hangs

Data lives in .stack/NAME/. Ports: TALENT_MYSQL_PORT / TALENT_REDIS_PORT,
defaulting to 13306/16379 for dev and 23306/26379 for test. The database
password is TALENT_DB_PASSWORD or, when unset, .stack/NAME/db_password
(generated once)."""
import contextlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys

from procs import (DB_NAME, ROOT, Die, PidFile, db_password, find_tool, launch, load_database,
                   mariadb, redis_ping, run_main, say, shell_quote, short_socket, user_sql,
                   wait_for)

WAIT_SECONDS = 60
DEFAULT_PORTS = {"dev": ("13306", "16379"), "test": ("23306", "26379")}
VERBS = ("start|stop|status|reset-db|env|has-schema|restart-mysql|pause-mysql|resume-mysql|"
         "start-redis|stop-redis")


class Usage(Exception):
    pass


class Stack:
    def __init__(self, name):
        if not re.fullmatch(r"[A-Za-z0-9_-]+", name):
            raise Die(f"bad NAME '{name}' (letters, digits, _ and - only)")
        self.name = name
        mysql, redis = DEFAULT_PORTS.get(name, ("", ""))
        self.mysql_port = os.environ.get("TALENT_MYSQL_PORT") or mysql
        self.redis_port = os.environ.get("TALENT_REDIS_PORT") or redis
        if not self.mysql_port or not self.redis_port:
            raise Die(f"no default ports for '{name}': set TALENT_MYSQL_PORT and TALENT_REDIS_PORT")
        if not (self.mysql_port.isdigit() and self.redis_port.isdigit()):
            raise Die("ports must be numbers")
        self.dir = os.path.join(ROOT, ".stack", name)
        self.data = os.path.join(self.dir, "mysql")
        # Both servers write their own pid files.
        self.mysql_pid = PidFile(os.path.join(self.dir, "mysqld.pid"))
        self.mysql_log = os.path.join(self.dir, "mysqld.log")
        self.redis_pid = PidFile(os.path.join(self.dir, "redis.pid"))
        self.redis_log = os.path.join(self.dir, "redis.log")
        self.socket = short_socket(os.path.join(self.dir, "mysql.sock"), "talent", key=self.dir)

    def password(self):
        return db_password(self.dir)

    # ---- MariaDB

    def mysql_ping(self):
        r = subprocess.run([find_tool("mariadb-admin"), "--no-defaults", f"--socket={self.socket}",
                            "--user=root", "--connect-timeout=2", "ping"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0

    def mysql_up(self):
        return self.mysql_pid.alive() and self.mysql_ping()

    def start_mysql(self):
        label = f"mariadb ({self.name})"
        if self.mysql_up():
            say(f"{label} already running on port {self.mysql_port}")
        else:
            if self.mysql_pid.alive():
                raise Die(f"{label} process exists but does not answer; see {self.mysql_log} or run stop")
            self.mysql_pid.remove()
            if os.path.exists(self.socket):
                os.remove(self.socket)
            if not os.path.isdir(os.path.join(self.data, "mysql")):
                say(f"initialising mariadb data in {self.data}")
                shutil.rmtree(self.data, ignore_errors=True)
                os.makedirs(self.data)
                with open(os.path.join(self.dir, "install-db.log"), "w") as log:
                    r = subprocess.run([find_tool("mariadb-install-db"), "--no-defaults",
                                        f"--datadir={self.data}", "--user=root",
                                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                                       stdout=log, stderr=subprocess.STDOUT)
                if r.returncode != 0:
                    raise Die(f"mariadb-install-db failed; see {self.dir}/install-db.log")
            argv = [find_tool("mariadbd"), "--no-defaults", f"--datadir={self.data}",
                    f"--socket={self.socket}", f"--port={self.mysql_port}", "--bind-address=127.0.0.1",
                    "--user=root", "--skip-log-bin", "--skip-name-resolve",
                    f"--pid-file={self.mysql_pid.path}", f"--log-error={self.mysql_log}",
                    "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
                    "--innodb-buffer-pool-size=128M", "--innodb-flush-log-at-trx-commit=2",
                    "--max-connections=200"]
            proc = launch(None, argv, os.path.join(self.dir, "mysqld.out"))
            wait_for(self.mysql_ping, WAIT_SECONDS, f"{label} did not answer within {WAIT_SECONDS}s",
                     alive=lambda: proc.poll() is None, log=self.mysql_log,
                     gone=f"{label} exited during start-up (port {self.mysql_port} in use?)")
            say(f"{label} started on port {self.mysql_port}")
        mariadb(self.socket, sql=user_sql(self.password(), scratch=True))

    def stop_mysql(self):
        label = f"mariadb ({self.name})"
        if not self.mysql_pid.alive():
            self.mysql_pid.remove()
            say(f"{label} not running")
            return
        r = subprocess.run([find_tool("mariadb-admin"), "--no-defaults", f"--socket={self.socket}",
                            "--user=root", "shutdown"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            self.mysql_pid.send(signal.SIGTERM)
        self.mysql_pid.wait_gone(label, WAIT_SECONDS)
        say(f"{label} stopped")

    # ---- Redis

    def redis_up(self):
        return self.redis_pid.alive() and redis_ping(int(self.redis_port))

    def start_redis(self):
        label = f"redis ({self.name})"
        port = int(self.redis_port)
        if self.redis_up():
            say(f"{label} already running on port {port}")
            return
        if self.redis_pid.alive():
            raise Die(f"{label} process exists but does not answer; see {self.redis_log} or run stop")
        if redis_ping(port):
            raise Die(f"port {port} already has a Redis that is not this stack's")
        self.redis_pid.remove()
        r = subprocess.run([find_tool("redis-server"), "--port", str(port), "--bind", "127.0.0.1",
                            "--save", "", "--appendonly", "no", "--daemonize", "yes",
                            "--pidfile", self.redis_pid.path, "--logfile", self.redis_log,
                            "--dir", self.dir], stdout=subprocess.DEVNULL)
        if r.returncode != 0:
            raise Die(f"redis-server failed to start; see {self.redis_log}")
        wait_for(lambda: redis_ping(port), WAIT_SECONDS, f"{label} did not answer within {WAIT_SECONDS}s",
                 log=self.redis_log, interval=0.1)
        # The daemon writes its pid file shortly after it starts answering.
        wait_for(self.redis_pid.alive, WAIT_SECONDS, f"{label} wrote no pid file", interval=0.1)
        say(f"{label} started on port {port}")

    def stop_redis(self):
        label = f"redis ({self.name})"
        if not self.redis_pid.alive():
            self.redis_pid.remove()
            say(f"{label} not running")
            return
        # Its own process, by pid: a SHUTDOWN sent to the port would stop
        # whichever Redis answers there when the ports given differ from the
        # ones it was started with. Without persistence SIGTERM saves nothing.
        self.redis_pid.send(signal.SIGTERM)
        self.redis_pid.wait_gone(label, WAIT_SECONDS)
        say(f"{label} stopped")

    # ---- commands

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.start_mysql()
        self.start_redis()

    def stop(self):
        self.stop_redis()
        self.stop_mysql()

    def status(self):
        ok = 0
        if self.mysql_up():
            say(f"mariadb ({self.name}): running on port {self.mysql_port}, socket {self.socket}")
        else:
            say(f"mariadb ({self.name}): not running")
            ok = 1
        if self.redis_up():
            say(f"redis ({self.name}): running on port {self.redis_port}")
        else:
            say(f"redis ({self.name}): not running")
            ok = 1
        return ok

    def reset_db(self, args):
        if args not in ([], ["--demo"]):
            raise Usage()
        with contextlib.redirect_stdout(io.StringIO()):
            self.start()
        files = ["db/schema.sql", "db/reference.sql"] + (["db/demo.sql"] if args else [])
        load_database(self.socket, [os.path.join(ROOT, f) for f in files])
        say(f"database {DB_NAME} ({self.name}) reset from {' '.join(files)}")

    def has_schema(self):
        if not self.mysql_up():
            raise Die(f"mariadb ({self.name}) is not running")
        with open(os.path.join(ROOT, "db", "schema.sql")) as f:
            wanted = set(re.findall(r"^CREATE TABLE `([A-Za-z0-9_]*)`", f.read(), re.M))
        present = set(mariadb(self.socket, "--batch", "--skip-column-names", "-e",
                              "SELECT table_name FROM information_schema.tables "
                              f"WHERE table_schema = '{DB_NAME}'").split())
        missing = sorted(wanted - present)
        if missing:
            say(f"database {DB_NAME} ({self.name}) lacks tables: {' '.join(missing)} ")
            return 1
        say(f"database {DB_NAME} ({self.name}) has every table of db/schema.sql")
        return 0

    def env(self):
        for key, value in (("TALENT_MYSQL_PORT", self.mysql_port), ("TALENT_REDIS_PORT", self.redis_port),
                           ("TALENT_DB_PASSWORD", self.password()), ("TALENT_MYSQL_SOCKET", self.socket)):
            say(f"export {key}={shell_quote(value)}")

    def signal_mysql(self, sig):
        pid = self.mysql_pid.pid()
        if pid is None:
            raise Die(f"MariaDB of '{self.name}' is not running")
        os.kill(pid, sig)


def main(argv):
    try:
        if len(argv) < 2:
            raise Usage()
        cmd, stack, args = argv[0], Stack(argv[1]), argv[2:]
        if cmd == "reset-db":
            stack.reset_db(args)
            return 0
        if args:
            raise Usage()
        if cmd in ("restart-mysql", "start-redis"):
            os.makedirs(stack.dir, exist_ok=True)
        verbs = {
            "start": stack.start, "stop": stack.stop, "status": stack.status, "env": stack.env,
            "has-schema": stack.has_schema,
            "restart-mysql": lambda: (stack.stop_mysql(), stack.start_mysql()),
            "pause-mysql": lambda: stack.signal_mysql(signal.SIGSTOP),
            "resume-mysql": lambda: stack.signal_mysql(signal.SIGCONT),
            "start-redis": stack.start_redis, "stop-redis": stack.stop_redis,
        }
        if cmd not in verbs:
            raise Usage()
        result = verbs[cmd]()
        return result if isinstance(result, int) else 0
    except Usage:
        print(f"usage: scripts/stack.sh {VERBS} NAME [--demo]",
              file=sys.stderr)
        return 2


if __name__ == "__main__":
    run_main("stack", main)
