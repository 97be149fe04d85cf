#!/usr/bin/env bash
# Private MariaDB and Redis for this checkout, one pair per NAME, so tests
# ("test") can run while a local service ("dev") is up.
#
#   scripts/stack.sh start NAME          start both (no-op if already running)
#   scripts/stack.sh stop NAME           stop both and wait until they are gone
#   scripts/stack.sh status NAME         exit 0 when both answer
#   scripts/stack.sh reset-db NAME [--demo]
#                                        recreate database `talent` from db/*.sql
#   scripts/stack.sh env NAME            print shell exports for the service/tests
#   scripts/stack.sh has-schema NAME     exit 0 when every table of db/schema.sql exists
#   scripts/stack.sh restart-mysql|start-redis|stop-redis NAME
#                                        single-server steps for outage tests
#   scripts/stack.sh pause-mysql|resume-mysql NAME
#                                        freeze MariaDB (SIGSTOP) and let it go on
#                                        (SIGCONT), for tests of a server that hangs
#
# Data lives in .stack/NAME/. Ports: TALENT_MYSQL_PORT / TALENT_REDIS_PORT,
# defaulting to 13306/16379 for dev and 23306/26379 for test. The database
# password is TALENT_DB_PASSWORD or, when unset, .stack/NAME/db_password
# (generated once).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly ROOT
readonly DIE_PREFIX=stack
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
readonly DB_NAME=talent
readonly DB_USER=talent
readonly WAIT_SECONDS=60

db_password() { db_password_in "$STACK_DIR"; }

usage() {
  echo "usage: $0 start|stop|status|reset-db|env|has-schema|restart-mysql|pause-mysql|resume-mysql|start-redis|stop-redis NAME [--demo]" >&2
  exit 2
}

# ---- configuration for NAME ------------------------------------------------

setup_name() {
  NAME="$1"
  [[ "$NAME" =~ ^[A-Za-z0-9_-]+$ ]] || die "bad NAME '$NAME' (letters, digits, _ and - only)"
  local default_mysql="" default_redis=""
  case "$NAME" in
    dev) default_mysql=13306 default_redis=16379 ;;
    test) default_mysql=23306 default_redis=26379 ;;
  esac
  MYSQL_PORT="${TALENT_MYSQL_PORT:-$default_mysql}"
  REDIS_PORT="${TALENT_REDIS_PORT:-$default_redis}"
  [[ -n "$MYSQL_PORT" && -n "$REDIS_PORT" ]] ||
    die "no default ports for '$NAME': set TALENT_MYSQL_PORT and TALENT_REDIS_PORT"
  [[ "$MYSQL_PORT" =~ ^[0-9]+$ && "$REDIS_PORT" =~ ^[0-9]+$ ]] || die "ports must be numbers"

  STACK_DIR="$ROOT/.stack/$NAME"
  DATA_DIR="$STACK_DIR/mysql"
  MYSQL_PID_FILE="$STACK_DIR/mysqld.pid"
  MYSQL_LOG="$STACK_DIR/mysqld.log"
  REDIS_PID_FILE="$STACK_DIR/redis.pid"
  REDIS_LOG="$STACK_DIR/redis.log"
  MYSQL_SOCKET="$STACK_DIR/mysql.sock"
  # Unix socket paths are limited to 107 bytes; a deep checkout falls back to /tmp.
  if ((${#MYSQL_SOCKET} > 100)); then
    MYSQL_SOCKET="${TMPDIR:-/tmp}/talent-$(printf '%s' "$STACK_DIR" | md5sum | cut -c1-12).sock"
  fi
}

pid_alive() {
  local file="$1" pid
  [[ -s "$file" ]] || return 1
  pid="$(head -n 1 "$file")"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  # An exited server whose parent has not reaped it yet counts as gone.
  local state
  state="$(sed -n 's/.*) \([A-Za-z]\).*/\1/p' "/proc/$pid/stat" 2>/dev/null || true)"
  [[ "$state" != "Z" ]]
}

# Polls until the process in pid file $1 has exited.
wait_gone() {
  local file="$1" what="$2" deadline=$((SECONDS + WAIT_SECONDS))
  while pid_alive "$file"; do
    ((SECONDS < deadline)) || die "$what did not stop within ${WAIT_SECONDS}s"
    sleep 0.2
  done
  rm -f "$file"
}

# ---- MariaDB ----------------------------------------------------------------

mysql_root() {
  "$MARIADB" --no-defaults --socket="$MYSQL_SOCKET" --user=root --default-character-set=utf8mb4 "$@"
}

mysql_ping() {
  "$MARIADB_ADMIN" --no-defaults --socket="$MYSQL_SOCKET" --user=root --connect-timeout=2 \
    ping >/dev/null 2>&1
}

start_mysql() {
  if pid_alive "$MYSQL_PID_FILE" && mysql_ping; then
    echo "mariadb ($NAME) already running on port $MYSQL_PORT"
  else
    if pid_alive "$MYSQL_PID_FILE"; then
      die "mariadb ($NAME) process exists but does not answer; see $MYSQL_LOG or run stop"
    fi
    rm -f "$MYSQL_PID_FILE" "$MYSQL_SOCKET"
    if [[ ! -d "$DATA_DIR/mysql" ]]; then
      echo "initialising mariadb data in $DATA_DIR"
      rm -rf "$DATA_DIR"
      mkdir -p "$DATA_DIR"
      "$(find_tool mariadb-install-db)" --no-defaults --datadir="$DATA_DIR" --user=root \
        --auth-root-authentication-method=normal --skip-test-db \
        >"$STACK_DIR/install-db.log" 2>&1 ||
        die "mariadb-install-db failed; see $STACK_DIR/install-db.log"
    fi
    # setsid keeps the server out of the caller's process group, so an
    # interrupted caller does not take it down.
    setsid "$(find_tool mariadbd)" --no-defaults \
      --datadir="$DATA_DIR" --socket="$MYSQL_SOCKET" --port="$MYSQL_PORT" \
      --bind-address=127.0.0.1 --user=root --skip-log-bin --skip-name-resolve \
      --pid-file="$MYSQL_PID_FILE" --log-error="$MYSQL_LOG" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 \
      --max-connections=200 \
      </dev/null >>"$STACK_DIR/mysqld.out" 2>&1 &
    local pid=$! deadline=$((SECONDS + WAIT_SECONDS))
    until mysql_ping; do
      if ! kill -0 "$pid" 2>/dev/null; then
        tail -n 20 "$MYSQL_LOG" >&2 || true
        die "mariadb ($NAME) exited during start-up (port $MYSQL_PORT in use?)"
      fi
      ((SECONDS < deadline)) || die "mariadb ($NAME) did not answer within ${WAIT_SECONDS}s"
      sleep 0.2
    done
    echo "mariadb ($NAME) started on port $MYSQL_PORT"
  fi
  ensure_database
}

# Database and application user; safe to repeat on every start.
ensure_database() {
  local pw
  pw="$(sql_quote "$(db_password)")"
  mysql_root <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY $pw;
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY $pw;
ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY $pw;
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'localhost';
-- Scratch databases named talent_* for tests that want a schema of their own.
GRANT ALL PRIVILEGES ON \`${DB_NAME}\\_%\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`${DB_NAME}\\_%\`.* TO '$DB_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
}

stop_mysql() {
  if ! pid_alive "$MYSQL_PID_FILE"; then
    rm -f "$MYSQL_PID_FILE"
    echo "mariadb ($NAME) not running"
    return
  fi
  "$MARIADB_ADMIN" --no-defaults --socket="$MYSQL_SOCKET" --user=root shutdown 2>/dev/null ||
    kill -TERM "$(head -n 1 "$MYSQL_PID_FILE")" 2>/dev/null || true
  wait_gone "$MYSQL_PID_FILE" "mariadb ($NAME)"
  echo "mariadb ($NAME) stopped"
}

# ---- Redis --------------------------------------------------------------------

redis_ping() {
  [[ "$("$REDIS_CLI" -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null)" == "PONG" ]]
}

start_redis() {
  if pid_alive "$REDIS_PID_FILE" && redis_ping; then
    echo "redis ($NAME) already running on port $REDIS_PORT"
    return
  fi
  pid_alive "$REDIS_PID_FILE" &&
    die "redis ($NAME) process exists but does not answer; see $REDIS_LOG or run stop"
  redis_ping && die "port $REDIS_PORT already has a Redis that is not this stack's"
  rm -f "$REDIS_PID_FILE"
  "$(find_tool redis-server)" --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    --daemonize yes --pidfile "$REDIS_PID_FILE" --logfile "$REDIS_LOG" --dir "$STACK_DIR" \
    >/dev/null || die "redis-server failed to start; see $REDIS_LOG"
  local deadline=$((SECONDS + WAIT_SECONDS))
  until redis_ping; do
    ((SECONDS < deadline)) || {
      tail -n 20 "$REDIS_LOG" >&2 || true
      die "redis ($NAME) did not answer within ${WAIT_SECONDS}s"
    }
    sleep 0.1
  done
  # The daemon writes its pid file shortly after it starts answering.
  until pid_alive "$REDIS_PID_FILE"; do
    ((SECONDS < deadline)) || die "redis ($NAME) wrote no pid file"
    sleep 0.1
  done
  echo "redis ($NAME) started on port $REDIS_PORT"
}

stop_redis() {
  if ! pid_alive "$REDIS_PID_FILE"; then
    rm -f "$REDIS_PID_FILE"
    echo "redis ($NAME) not running"
    return
  fi
  "$REDIS_CLI" -h 127.0.0.1 -p "$REDIS_PORT" shutdown nosave >/dev/null 2>&1 ||
    kill -TERM "$(head -n 1 "$REDIS_PID_FILE")" 2>/dev/null || true
  wait_gone "$REDIS_PID_FILE" "redis ($NAME)"
  echo "redis ($NAME) stopped"
}

# ---- commands -------------------------------------------------------------------

cmd_start() {
  mkdir -p "$STACK_DIR"
  start_mysql
  start_redis
}

cmd_stop() {
  stop_redis
  stop_mysql
}

cmd_status() {
  local ok=0
  if pid_alive "$MYSQL_PID_FILE" && mysql_ping; then
    echo "mariadb ($NAME): running on port $MYSQL_PORT, socket $MYSQL_SOCKET"
  else
    echo "mariadb ($NAME): not running"
    ok=1
  fi
  if pid_alive "$REDIS_PID_FILE" && redis_ping; then
    echo "redis ($NAME): running on port $REDIS_PORT"
  else
    echo "redis ($NAME): not running"
    ok=1
  fi
  return "$ok"
}

cmd_reset_db() {
  local demo=0
  case "${1:-}" in
    "") ;;
    --demo) demo=1 ;;
    *) usage ;;
  esac
  cmd_start >/dev/null
  mysql_root <<SQL
DROP DATABASE IF EXISTS \`$DB_NAME\`;
CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
SQL
  local files=("$ROOT/db/schema.sql" "$ROOT/db/reference.sql")
  ((demo)) && files+=("$ROOT/db/demo.sql")
  local f
  for f in "${files[@]}"; do
    mysql_root "$DB_NAME" <"$f" || die "loading $f failed"
  done
  echo "database $DB_NAME ($NAME) reset from ${files[*]#"$ROOT/"}"
}

cmd_has_schema() {
  if ! { pid_alive "$MYSQL_PID_FILE" && mysql_ping; }; then
    die "mariadb ($NAME) is not running"
  fi
  local wanted present missing
  # shellcheck disable=SC2016  # the back-quotes are literal SQL quoting
  wanted="$(sed -n 's/^CREATE TABLE `\([A-Za-z0-9_]*\)`.*/\1/p' "$ROOT/db/schema.sql" | sort)"
  present="$(mysql_root --batch --skip-column-names -e \
    "SELECT table_name FROM information_schema.tables WHERE table_schema = '$DB_NAME'" | sort)"
  missing="$(comm -23 <(echo "$wanted") <(echo "$present"))"
  if [[ -n "$missing" ]]; then
    echo "database $DB_NAME ($NAME) lacks tables: $(echo "$missing" | tr '\n' ' ')"
    return 1
  fi
  echo "database $DB_NAME ($NAME) has every table of db/schema.sql"
}

cmd_env() {
  printf 'export TALENT_MYSQL_PORT=%q\n' "$MYSQL_PORT"
  printf 'export TALENT_REDIS_PORT=%q\n' "$REDIS_PORT"
  printf 'export TALENT_DB_PASSWORD=%q\n' "$(db_password)"
  printf 'export TALENT_MYSQL_SOCKET=%q\n' "$MYSQL_SOCKET"
}

main() {
  (($# >= 2)) || usage
  local cmd="$1"
  setup_name "$2"
  shift 2
  MARIADB="$(find_tool mariadb)"
  MARIADB_ADMIN="$(find_tool mariadb-admin)"
  REDIS_CLI="$(find_tool redis-cli)"
  case "$cmd" in
    start) (($# == 0)) || usage; cmd_start ;;
    stop) (($# == 0)) || usage; cmd_stop ;;
    status) (($# == 0)) || usage; cmd_status ;;
    reset-db) (($# <= 1)) || usage; cmd_reset_db "$@" ;;
    env) (($# == 0)) || usage; cmd_env ;;
    has-schema) (($# == 0)) || usage; cmd_has_schema ;;
    restart-mysql) (($# == 0)) || usage; mkdir -p "$STACK_DIR"; stop_mysql; start_mysql ;;
    pause-mysql | resume-mysql)
      (($# == 0)) || usage
      pid_alive "$MYSQL_PID_FILE" || die "MariaDB of '$NAME' is not running"
      if [[ "$cmd" == pause-mysql ]]; then kill -STOP "$(head -n 1 "$MYSQL_PID_FILE")"; else kill -CONT "$(head -n 1 "$MYSQL_PID_FILE")"; fi
      ;;
    start-redis) (($# == 0)) || usage; mkdir -p "$STACK_DIR"; start_redis ;;
    stop-redis) (($# == 0)) || usage; stop_redis ;;
    *) usage ;;
  esac
}

main "$@"
