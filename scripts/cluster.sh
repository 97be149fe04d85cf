#!/usr/bin/env bash
# A local cluster for this checkout, on loopback only: three MariaDB Galera
# nodes, a Redis master with two replicas watched by three Sentinels, the
# WeChat stand-in, two service instances and HAProxy in front of them.
#
#   scripts/cluster.sh start        start what is not running, waiting until each part is ready
#   scripts/cluster.sh stop         stop what this script started and wait until it is gone
#   scripts/cluster.sh status       one line per part; exit 0 when every part is up
#   scripts/cluster.sh env          print shell exports: addresses and the database password
#   scripts/cluster.sh sql N [ARGS] the mariadb client as root on node N, database talent
#                                   (SQL on stdin, or -e "...")
#   scripts/cluster.sh reset-db     load db/schema.sql, reference.sql and demo.sql again
#   scripts/cluster.sh bench [ARGS] scripts/bench.sh through HAProxy against the running
#                                   cluster (its data reloaded first, as reset-db)
# Faults, for failover tests:
#   scripts/cluster.sh stop-node N | kill-node N     SIGTERM (waits for the exit) or SIGKILL
#   scripts/cluster.sh pause-node N | resume-node N  SIGSTOP (a hung node) or SIGCONT
#   scripts/cluster.sh start-node N                  rejoin; after a SIGKILL the node's position
#                                                    is recovered first, so it gets IST, not SST
#                                                    (recover-node N is the same)
#   scripts/cluster.sh kill-redis-master             SIGKILL the master Sentinel names now
#   scripts/cluster.sh start-redis N                 restart Redis N as a replica of the master
#                                                    Sentinel names now (never as a master: a
#                                                    killed master back empty would take writes)
#   scripts/cluster.sh stop-instance N | start-instance N
#                                                    graceful stop (SIGTERM) and start of service N
#
# Each instance lists the three Galera nodes and the three Sentinels. HAProxy
# reaches the instances from 127.0.1.1 with a PROXY protocol header naming the
# caller (see BALANCER_SOURCE); other local clients are plain callers. Data,
# logs and generated configuration live in .stack/cluster/. Every process is started in
# a session of its own with its pid in a pid file beside its data; the pid file
# also holds a pattern of its command line, and only a live process matching
# both is ever signalled.
#
# Settings (environment):
#   TALENT_CLUSTER_PORT_BASE     first of the 100 ports used (default 29300):
#                                +1..3 MariaDB, +11..13 Galera, +21..23 IST, +31..33 SST,
#                                +41..43 Redis, +51..53 Sentinel, +61..62 the instances,
#                                +71..72 their admin addresses (builds that have one),
#                                +80 HAProxy, +90 the stand-in
#   TALENT_SERVER_BIN            service binary (default build/talent_server, the
#                                RelWithDebInfo build of scripts/run.sh)
#   TALENT_STANDIN_BIN           stand-in binary (default build/wechat_standin)
#   TALENT_CLUSTER_HEALTH_PATH   the route HAProxy checks on each instance: "auto" (default)
#                                takes /readyz when the build serves it, /ping otherwise
#   TALENT_DB_PASSWORD           password of the database user talent (default: generated
#                                once into .stack/cluster/db_password)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly ROOT
readonly DIE_PREFIX=cluster
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
readonly CLUSTER_DIR="$ROOT/.stack/cluster"
readonly DB_NAME=talent
readonly DB_USER=talent
readonly MASTER_NAME=talent
readonly NODES=(1 2 3)
readonly REDISES=(1 2 3)
readonly INSTANCES=(1 2)
readonly SCHEMA_MARK="$CLUSTER_DIR/galera/schema-loaded"
# The route HAProxy checks on each instance. /readyz answers 503 while the
# instance's MariaDB or Redis fails and as soon as a graceful stop begins, so
# HAProxy stops sending to it before its listener closes; /ping only shows
# that the process serves. "auto" takes /readyz when the running build serves
# it and /ping otherwise; a path here forces that route.
readonly HEALTH_PATH_SETTING="${TALENT_CLUSTER_HEALTH_PATH:-auto}"

db_password() { db_password_in "$CLUSTER_DIR"; }

usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}

# ---- ports and paths -----------------------------------------------------------

BASE="${TALENT_CLUSTER_PORT_BASE:-29300}"
if ! [[ "$BASE" =~ ^[0-9]+$ ]] || ((BASE < 1024 || BASE > 65435)); then
  die "TALENT_CLUSTER_PORT_BASE must be a number from 1024 to 65435"
fi
readonly BASE
readonly HAPROXY_PORT=$((BASE + 80))
# HAProxy connects to the instances from this address, and only it is listed
# in their server.proxyProtocolFrom: a connection from it starts with a PROXY
# protocol header naming the caller. Tools and tests that talk to an instance
# directly (from 127.0.0.1 or any other loopback address) are plain callers.
readonly BALANCER_SOURCE=127.0.1.1
readonly STANDIN_PORT=$((BASE + 90))

sql_port() { echo $((BASE + $1)); }
gcomm_port() { echo $((BASE + 10 + $1)); }
ist_port() { echo $((BASE + 20 + $1)); }
sst_port() { echo $((BASE + 30 + $1)); }
redis_port() { echo $((BASE + 40 + $1)); }
sentinel_port() { echo $((BASE + 50 + $1)); }
instance_port() { echo $((BASE + 60 + $1)); }
admin_port() { echo $((BASE + 70 + $1)); }

node_dir() { echo "$CLUSTER_DIR/galera/n$1"; }
redis_dir() { echo "$CLUSTER_DIR/redis/r$1"; }
sentinel_dir() { echo "$CLUSTER_DIR/sentinel/s$1"; }
instance_dir() { echo "$CLUSTER_DIR/instance/i$1"; }
readonly STANDIN_DIR="$CLUSTER_DIR/standin"
readonly HAPROXY_DIR="$CLUSTER_DIR/haproxy"

# Unix socket paths are limited to 107 bytes; a deep checkout falls back to /tmp.
short_socket() {
  local path="$1"
  if ((${#path} > 100)); then
    path="${TMPDIR:-/tmp}/talent-cluster-$(printf '%s' "$path" | md5sum | cut -c1-12).sock"
  fi
  echo "$path"
}
node_socket() { short_socket "$(node_dir "$1")/mysql.sock"; }
haproxy_socket() { short_socket "$HAPROXY_DIR/admin.sock"; }

check_index() {
  local what="$1" n="$2" max="$3"
  if ! [[ "$n" =~ ^[1-9]$ ]] || ((n > max)); then
    die "no $what '$n' (1 to $max)"
  fi
}

# ---- processes ---------------------------------------------------------------------

# Starts "$@" in a session of its own (so an interrupted caller does not take
# it down) and records its pid with a glob of its command line. Returns once
# the program runs (until its exec the pid shows this script's command line),
# or has already exited.
launch() {
  local pid_file="$1" pattern="$2" log="$3" pid deadline=$((SECONDS + 10))
  shift 3
  setsid "$@" </dev/null >>"$log" 2>&1 &
  pid=$!
  printf '%s\n%s\n' "$pid" "$pattern" >"$pid_file"
  until owned_pid "$pid_file" >/dev/null || ! kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || die "$1 did not start within 10s"
    sleep 0.05
  done
}

# Prints the pid recorded in $1 when that process is alive (not a zombie) and
# its command line still matches the recorded pattern; fails otherwise.
owned_pid() {
  local file="$1" pid="" pattern="" cmdline state
  [[ -s "$file" ]] || return 1
  { read -r pid && read -r pattern; } <"$file" || return 1
  [[ "$pid" =~ ^[0-9]+$ && -n "$pattern" ]] || return 1
  cmdline="$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" || return 1
  # shellcheck disable=SC2053  # the recorded pattern is a glob on purpose
  [[ "$cmdline" == $pattern ]] || return 1
  state="$(sed -n 's/.*) \([A-Za-z]\).*/\1/p' "/proc/$pid/stat" 2>/dev/null || true)"
  [[ -n "$state" ]] || return 1
  # An exited process not yet reaped is a zombie; so is a leader thread that
  # ended while the server's other threads still shut down.
  if [[ "$state" == Z ]]; then
    local tasks=(/proc/"$pid"/task/*)
    ((${#tasks[@]} > 1)) || return 1
  fi
  echo "$pid"
}

# Sends signal $2 to the process of pid file $1 when it is ours.
signal_owned() {
  local file="$1" sig="$2" pid
  pid="$(owned_pid "$file")" || return 1
  kill "-$sig" "$pid" 2>/dev/null
}

# Waits until the process of pid file $1 is gone, then removes the file.
wait_gone() {
  local file="$1" what="$2" seconds="$3" deadline=$((SECONDS + $3))
  while owned_pid "$file" >/dev/null; do
    ((SECONDS < deadline)) || die "$what did not stop within ${seconds}s"
    sleep 0.2
  done
  rm -f "$file"
}

# Fails when something that is not ours listens on TCP port $1.
port_free() {
  local port="$1" what="$2"
  if [[ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]]; then
    die "port $port ($what) is in use by a process this script did not start; stop it or set TALENT_CLUSTER_PORT_BASE"
  fi
}

# Shows the end of a log beside an error.
show_log() {
  local file="$1"
  [[ -f "$file" ]] && tail -n 15 "$file" >&2
  return 0
}

toml_quote() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  printf '"%s"' "$s"
}

# ---- Galera --------------------------------------------------------------------------

# mariadbd drops from root to mysql: the rsync SST daemon a root server starts
# writes as nobody and the transfer fails.
as_mysql() { [[ "$(id -u)" == 0 ]]; }

node_sql() {
  local n="$1"
  shift
  "$MARIADB" --no-defaults --socket="$(node_socket "$n")" --user=root \
    --default-character-set=utf8mb4 --connect-timeout=2 "$@"
}

# Prints "<wsrep_local_state_comment> <wsrep_ready> <wsrep_cluster_size>".
node_state() {
  node_sql "$1" --batch --skip-column-names -e "SHOW GLOBAL STATUS WHERE Variable_name IN
    ('wsrep_local_state_comment','wsrep_ready','wsrep_cluster_size')" 2>/dev/null |
    awk '{v[$1] = $2} END {print v["wsrep_local_state_comment"], v["wsrep_ready"], v["wsrep_cluster_size"]}'
}

node_synced() {
  local state
  state="$(node_state "$1")" || return 1
  [[ "$state" == "Synced ON "* ]]
}

write_node_conf() {
  local n="$1" dir cluster_address="" m
  dir="$(node_dir "$n")"
  for m in "${NODES[@]}"; do
    cluster_address+="${cluster_address:+,}127.0.0.1:$(gcomm_port "$m")"
  done
  {
    echo "[mysqld]"
    as_mysql && echo "user=mysql"
    cat <<CNF
datadir=$dir/data
socket=$(node_socket "$n")
pid-file=$dir/mariadbd.pid
log-error=$dir/error.log
port=$(sql_port "$n")
bind-address=127.0.0.1
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max-connections=200
innodb-buffer-pool-size=32M
innodb-log-file-size=16M
innodb-flush-log-at-trx-commit=2
binlog-format=ROW
innodb-autoinc-lock-mode=2
default-storage-engine=InnoDB
wsrep-on=ON
wsrep-provider=/usr/lib/galera/libgalera_smm.so
wsrep-cluster-name=talent-local
wsrep-cluster-address=gcomm://$cluster_address
wsrep-node-name=n$n
wsrep-node-address=127.0.0.1
wsrep-node-incoming-address=127.0.0.1:$(sql_port "$n")
wsrep-sst-receive-address=127.0.0.1:$(sst_port "$n")
wsrep-sst-method=rsync
# Short failure detection: a killed node stalls commits on the others ~3 s, not ~6 s.
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(gcomm_port "$n");ist.recv_addr=127.0.0.1:$(ist_port "$n");gcache.size=32M;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.install_timeout=PT4S"

[sst]
sst-log-archive-dir=$CLUSTER_DIR/galera/sst_log_archive
CNF
  } >"$dir/my.cnf"
}

grastate_field() {
  local n="$1" field="$2"
  sed -n "s/^$field:[[:space:]]*//p" "$(node_dir "$n")/data/grastate.dat" 2>/dev/null
}

# A node that was killed has seqno -1 in grastate.dat and would ask for a full
# state transfer; its last committed position is read from InnoDB instead
# (without networking, so no client reaches this short run). Prints uuid:seqno.
recover_position() {
  local n="$1" dir log pos
  dir="$(node_dir "$n")"
  log="$dir/recover.log"
  rm -f "$log"
  as_mysql && chown -R mysql:mysql "$dir"
  timeout 120 "$MARIADBD" --defaults-file="$dir/my.cnf" --wsrep-recover --skip-networking \
    --log-error="$log" >/dev/null 2>&1 || {
    show_log "$log"
    die "node n$n: position recovery failed"
  }
  pos="$(sed -n 's/.*Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$log" | tail -n 1)"
  [[ -n "$pos" ]] || {
    show_log "$log"
    die "node n$n: no recovered position in $log"
  }
  echo "$pos"
}

# Starts node $1; "bootstrap" as $2 starts a new cluster from it.
start_node() {
  local n="$1" mode="${2:-join}" dir pid_file
  dir="$(node_dir "$n")"
  pid_file="$dir/pid"
  if owned_pid "$pid_file" >/dev/null; then
    echo "galera n$n already running"
    return
  fi
  port_free "$(sql_port "$n")" "MariaDB n$n"
  port_free "$(gcomm_port "$n")" "Galera n$n"
  mkdir -p "$dir/data" "$CLUSTER_DIR/galera/sst_log_archive"
  write_node_conf "$n"
  rm -f "$(node_socket "$n")"
  local args=(--defaults-file="$dir/my.cnf")
  [[ "$mode" == bootstrap ]] && args+=(--wsrep-new-cluster)
  if [[ "$(grastate_field "$n" seqno)" == "-1" ]]; then
    local pos
    pos="$(recover_position "$n")"
    echo "galera n$n: recovered position $pos"
    args+=(--wsrep-start-position="$pos")
  fi
  if as_mysql; then
    chown -R mysql:mysql "$dir" "$CLUSTER_DIR/galera/sst_log_archive"
  fi
  launch "$dir/pid" "*mariadbd*--defaults-file=$dir/my.cnf*" "$dir/mariadbd.out" \
    "$MARIADBD" "${args[@]}"
  echo "galera n$n starting ($mode, port $(sql_port "$n"))"
}

# Waits until node $1 is Synced and ready; fails at once when it exits (a
# failed state transfer makes a joiner exit).
wait_synced() {
  local n="$1" seconds="$2" deadline=$((SECONDS + $2)) started=$SECONDS
  until node_synced "$n"; do
    if ! owned_pid "$(node_dir "$n")/pid" >/dev/null; then
      show_log "$(node_dir "$n")/error.log"
      die "galera n$n exited during start-up; see $(node_dir "$n")/error.log"
    fi
    ((SECONDS < deadline)) || {
      show_log "$(node_dir "$n")/error.log"
      die "galera n$n not Synced within ${seconds}s"
    }
    sleep 0.2
  done
  echo "galera n$n Synced ($((SECONDS - started)) s)"
}

running_nodes() {
  local n
  for n in "${NODES[@]}"; do
    owned_pid "$(node_dir "$n")/pid" >/dev/null && echo "$n"
  done
  return 0
}

# The node to start a stopped cluster from: the one marked safe_to_bootstrap
# (the last to leave), else the one with the highest committed position, which
# is then marked.
bootstrap_node() {
  local n best="" best_seqno=-2 seqno
  for n in "${NODES[@]}"; do
    [[ "$(grastate_field "$n" safe_to_bootstrap)" == 1 ]] && {
      echo "$n"
      return
    }
  done
  for n in "${NODES[@]}"; do
    [[ -f "$(node_dir "$n")/data/grastate.dat" ]] || continue
    seqno="$(grastate_field "$n" seqno)"
    if [[ "$seqno" == "-1" ]]; then
      seqno="$(recover_position "$n")"
      seqno="${seqno##*:}"
    fi
    if ((seqno > best_seqno)); then
      best="$n"
      best_seqno="$seqno"
    fi
  done
  [[ -n "$best" ]] || die "no Galera node has a state to start from"
  echo "galera: no node was the last to leave; n$best has the highest position ($best_seqno)" >&2
  sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$(node_dir "$best")/data/grastate.dat"
  echo "$best"
}

install_first_node() {
  local dir
  dir="$(node_dir 1)"
  echo "galera: initialising n1 in $dir/data"
  rm -rf "$CLUSTER_DIR/galera"
  mkdir -p "$dir/data"
  local user_args=()
  if as_mysql; then
    chown -R mysql:mysql "$CLUSTER_DIR/galera"
    user_args=(--user=mysql)
  fi
  "$(find_tool mariadb-install-db)" --no-defaults "${user_args[@]}" --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$CLUSTER_DIR/install-db.log" 2>&1 ||
    {
      show_log "$CLUSTER_DIR/install-db.log"
      die "mariadb-install-db failed; see $CLUSTER_DIR/install-db.log"
    }
}

# The application user on every start (its password may have changed), the
# schema, reference tables and demo data only once; they replicate to the
# other nodes.
prepare_database() {
  local n="$1" reload="${2:-}" pw
  pw="$(sql_quote "$(db_password)")"
  node_sql "$n" <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY $pw;
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY $pw;
ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY $pw;
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'localhost';
SQL
  [[ -f "$SCHEMA_MARK" && -z "$reload" ]] && return
  rm -f "$SCHEMA_MARK"
  node_sql "$n" <<SQL
DROP DATABASE IF EXISTS \`$DB_NAME\`;
CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
SQL
  local f
  for f in "$ROOT/db/schema.sql" "$ROOT/db/reference.sql" "$ROOT/db/demo.sql"; do
    node_sql "$n" "$DB_NAME" <"$f" || die "loading $f failed"
  done
  touch "$SCHEMA_MARK"
  echo "galera: database $DB_NAME loaded from db/schema.sql, db/reference.sql, db/demo.sql"
}

start_galera() {
  local running first n
  running="$(running_nodes)"
  if [[ -z "$running" ]]; then
    if [[ ! -d "$(node_dir 1)/data/mysql" && ! -f "$(node_dir 2)/data/grastate.dat" &&
      ! -f "$(node_dir 3)/data/grastate.dat" ]]; then
      install_first_node
      first=1
    else
      first="$(bootstrap_node)"
    fi
    start_node "$first" bootstrap
    wait_synced "$first" 120
    prepare_database "$first"
    running="$first"
  else
    first="$(head -n 1 <<<"$running")"
    wait_synced "$first" 120
    prepare_database "$first"
  fi
  for n in "${NODES[@]}"; do
    grep -qx "$n" <<<"$running" || start_node "$n"
  done
  # Joiners start together: a second one waits for the donor, which is still
  # faster than one after the other.
  for n in "${NODES[@]}"; do
    wait_synced "$n" 300
  done
}

stop_node() {
  local n="$1" pid_file
  pid_file="$(node_dir "$n")/pid"
  if ! signal_owned "$pid_file" TERM; then
    rm -f "$pid_file"
    return
  fi
  wait_gone "$pid_file" "galera n$n" 120
  echo "galera n$n stopped"
}

# One at a time, highest first: the last to leave is marked safe_to_bootstrap
# and starts the cluster next time.
stop_galera() {
  local n
  for n in $(running_nodes | sort -rn); do
    stop_node "$n"
  done
}

# ---- Redis and Sentinel ------------------------------------------------------------------

rcli() {
  local port="$1"
  shift
  timeout 5 "$REDIS_CLI" -h 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

# Prints the master's port as the Sentinels name it (the first that answers),
# or as the running Redis that says it is master when no Sentinel answers.
master_port() {
  local s r addr role
  for s in "${REDISES[@]}"; do
    owned_pid "$(sentinel_dir "$s")/pid" >/dev/null || continue
    addr="$(rcli "$(sentinel_port "$s")" SENTINEL get-master-addr-by-name "$MASTER_NAME" | tail -n 1)"
    if [[ "$addr" =~ ^[0-9]+$ ]]; then
      echo "$addr"
      return
    fi
  done
  for r in "${REDISES[@]}"; do
    owned_pid "$(redis_dir "$r")/pid" >/dev/null || continue
    role="$(rcli "$(redis_port "$r")" INFO replication | tr -d '\r' | sed -n 's/^role://p')"
    if [[ "$role" == master ]]; then
      redis_port "$r"
      return
    fi
  done
  return 1
}

# Starts Redis $1, a replica of the master on port $2 when given.
start_redis_server() {
  local r="$1" master="${2:-}" dir port
  dir="$(redis_dir "$r")"
  port="$(redis_port "$r")"
  port_free "$port" "Redis r$r"
  mkdir -p "$dir"
  local args=(--port "$port" --bind 127.0.0.1 --dir "$dir" --logfile "$dir/redis.log"
    --save '' --appendonly no --daemonize no --repl-diskless-sync-delay 0)
  [[ -n "$master" ]] && args+=(--replicaof 127.0.0.1 "$master")
  launch "$dir/pid" "*redis*$port*" "$dir/redis.out" "$REDIS_SERVER" "${args[@]}"
}

online_replicas() {
  rcli "$1" INFO replication | tr -d '\r' | grep -c '^slave[0-9]*:.*state=online' || true
}

wait_replicas() {
  local master="$1" want="$2" seconds="$3" deadline=$((SECONDS + $3))
  until (($(online_replicas "$master") >= want)); do
    ((SECONDS < deadline)) || die "Redis master on port $master has not $want online replicas within ${seconds}s"
    sleep 0.1
  done
}

start_sentinel() {
  local s="$1" master="$2" dir port
  dir="$(sentinel_dir "$s")"
  port="$(sentinel_port "$s")"
  port_free "$port" "Sentinel s$s"
  mkdir -p "$dir"
  # A fresh file each start: Sentinel rewrites it with what it learns.
  cat >"$dir/sentinel.conf" <<CONF
port $port
bind 127.0.0.1
dir $dir
logfile $dir/sentinel.log
sentinel monitor $MASTER_NAME 127.0.0.1 $master 2
sentinel down-after-milliseconds $MASTER_NAME 1000
sentinel failover-timeout $MASTER_NAME 5000
sentinel parallel-syncs $MASTER_NAME 1
CONF
  launch "$dir/pid" "*redis*$port*" "$dir/sentinel.out" \
    "$REDIS_SENTINEL" "$dir/sentinel.conf" --port "$port"
}

# Sentinel $1 sees $2 replicas and the two other Sentinels.
sentinel_ready() {
  local s="$1" want="$2"
  rcli "$(sentinel_port "$s")" SENTINEL MASTER "$MASTER_NAME" | tr -d '\r' |
    awk -v want="$want" 'prev == "num-slaves" {slaves = $1} prev == "num-other-sentinels" {others = $1}
      {prev = $1} END {exit !(slaves == want && others == 2)}'
}

start_redis() {
  local r s master="" running=0
  for r in "${REDISES[@]}"; do
    owned_pid "$(redis_dir "$r")/pid" >/dev/null && running=$((running + 1))
  done
  if ((running == 0)); then
    # Nothing is persisted: every start is a new data set with r1 as master.
    start_redis_server 1
    master="$(redis_port 1)"
    local deadline=$((SECONDS + 20))
    until [[ "$(rcli "$master" PING)" == PONG ]]; do
      owned_pid "$(redis_dir 1)/pid" >/dev/null || {
        show_log "$(redis_dir 1)/redis.log"
        die "redis r1 exited during start-up"
      }
      ((SECONDS < deadline)) || die "redis r1 did not answer within 20s"
      sleep 0.1
    done
  else
    master="$(master_port)" || die "Redis processes run but none is master; stop the cluster and start again"
    echo "redis master on port $master already running"
  fi
  for r in "${REDISES[@]}"; do
    owned_pid "$(redis_dir "$r")/pid" >/dev/null && continue
    start_redis_server "$r" "$master"
  done
  wait_replicas "$master" 2 30
  echo "redis master on port $master with 2 online replicas"

  local launched=()
  for s in "${REDISES[@]}"; do
    owned_pid "$(sentinel_dir "$s")/pid" >/dev/null && continue
    start_sentinel "$s" "$master"
    launched+=("$s")
  done
  local deadline=$((SECONDS + 30))
  for s in "${REDISES[@]}"; do
    until sentinel_ready "$s" 2; do
      owned_pid "$(sentinel_dir "$s")/pid" >/dev/null || {
        show_log "$(sentinel_dir "$s")/sentinel.log"
        die "sentinel s$s exited during start-up"
      }
      ((SECONDS < deadline)) || die "sentinel s$s does not see 2 replicas and 2 other sentinels within 30s"
      sleep 0.2
    done
  done
  echo "sentinels ready (${#launched[@]} started), master name '$MASTER_NAME'"
}

# All at once: each takes a while to exit, and none needs the others.
stop_redis() {
  local files=() f r
  for r in "${REDISES[@]}"; do
    files+=("$(sentinel_dir "$r")/pid" "$(redis_dir "$r")/pid")
  done
  for f in "${files[@]}"; do
    signal_owned "$f" TERM || rm -f "$f"
  done
  for f in "${files[@]}"; do
    [[ -f "$f" ]] && wait_gone "$f" "redis process of $f" 60
  done
  echo "redis and sentinels stopped"
}

kill_redis_master() {
  local master r
  master="$(master_port)" || die "no Redis master known"
  for r in "${REDISES[@]}"; do
    if [[ "$(redis_port "$r")" == "$master" ]]; then
      signal_owned "$(redis_dir "$r")/pid" KILL || die "redis r$r (master, port $master) is not running"
      echo "redis r$r (master, port $master) killed"
      return
    fi
  done
  die "the master on port $master is not one of this cluster's"
}

restart_redis() {
  local r="$1" own master deadline=$((SECONDS + 30))
  own="$(redis_port "$r")"
  owned_pid "$(redis_dir "$r")/pid" >/dev/null && die "redis r$r is running"
  # Until the Sentinels have promoted a replica they may still name this one.
  while true; do
    master="$(master_port)" || master=""
    [[ -n "$master" && "$master" != "$own" && "$(rcli "$master" PING)" == PONG ]] && break
    ((SECONDS < deadline)) || die "no other Redis master named within 30s"
    sleep 0.2
  done
  start_redis_server "$r" "$master"
  deadline=$((SECONDS + 30))
  until rcli "$master" INFO replication | tr -d '\r' |
    grep -q "^slave[0-9]*:.*port=$own,state=online"; do
    ((SECONDS < deadline)) || die "redis r$r not an online replica of port $master within 30s"
    sleep 0.1
  done
  echo "redis r$r started as a replica of port $master"
}

# ---- stand-in, instances, HAProxy -------------------------------------------------------------

http_code() {
  curl -s -o /dev/null -w '%{http_code}' --max-time "${2:-2}" "$1" 2>/dev/null || true
}

start_standin() {
  local pid_file="$STANDIN_DIR/pid"
  if ! owned_pid "$pid_file" >/dev/null; then
    [[ -x "$STANDIN_BIN" ]] || die "no stand-in at $STANDIN_BIN (build it: see TALENT_SERVER_BIN in $0)"
    port_free "$STANDIN_PORT" "stand-in"
    mkdir -p "$STANDIN_DIR"
    launch "$pid_file" "*--port $STANDIN_PORT*" "$STANDIN_DIR/standin.log" \
      "$STANDIN_BIN" --port "$STANDIN_PORT"
  fi
  local deadline=$((SECONDS + 20))
  until [[ "$(http_code "http://127.0.0.1:$STANDIN_PORT/__control/calls")" == 200 ]]; do
    owned_pid "$pid_file" >/dev/null || die "stand-in exited; see $STANDIN_DIR/standin.log"
    ((SECONDS < deadline)) || die "stand-in did not answer within 20s"
    sleep 0.1
  done
  echo "stand-in on port $STANDIN_PORT"
}

# Writes instance $1's configuration from config.example.toml, replacing the
# values of the keys below in their sections; keys this build does not know
# are simply absent from the example and stay so. A value "@LINE" replaces the
# whole line by LINE (another key), "@" alone drops it. Every instance lists
# the three Galera nodes (its connections all on the first that serves, moving
# on together when it fails) and the three Sentinels (it follows the Redis master).
write_instance_conf() {
  local i="$1" dir nodes="" sentinels="" m
  dir="$(instance_dir "$i")"
  for m in "${NODES[@]}"; do nodes+="${nodes:+, }\"127.0.0.1:$(sql_port "$m")\""; done
  for m in "${REDISES[@]}"; do sentinels+="${sentinels:+, }\"127.0.0.1:$(sentinel_port "$m")\""; done
  OVERRIDES="$(
    cat <<VALUES
server.address="127.0.0.1:$(instance_port "$i")"
server.accessLog="$dir/access.log"
server.proxyProtocolFrom=["$BALANCER_SOURCE"]
admin.address="127.0.0.1:$(admin_port "$i")"
database.default.host=@hosts = [$nodes]
database.default.port=@
database.default.pass=$(toml_quote "$(db_password)")
redis.default.address=@sentinels = [$sentinels]\nmasterName = "$MASTER_NAME"
redis.default.ackReplicas=1
miniapp.appsecret="local-standin-secret"
wechat.apiBaseUrl="http://127.0.0.1:$STANDIN_PORT"
wechat.payBaseUrl="http://127.0.0.1:$STANDIN_PORT"
VALUES
  )" awk '
    BEGIN {
      n = split(ENVIRON["OVERRIDES"], lines, "\n")
      for (k = 1; k <= n; k++) {
        eq = index(lines[k], "=")
        if (eq) value[substr(lines[k], 1, eq - 1)] = substr(lines[k], eq + 1)
      }
    }
    /^\[.*\]/ { section = substr($0, 2, index($0, "]") - 2) }
    /^[A-Za-z0-9]+ *=/ {
      key = $0; sub(/ *=.*/, "", key)
      if ((section "." key) in value) {
        v = value[section "." key]
        if (substr(v, 1, 1) != "@") { print key " = " v; next }
        v = substr(v, 2)
        gsub(/\\n/, "\n", v)
        if (v != "") print v
        next
      }
    }
    { print }
  ' "$ROOT/config.example.toml" >"$dir/config.toml"
  chmod 600 "$dir/config.toml"
  "$SERVER_BIN" --check-config "$dir/config.toml" >/dev/null ||
    die "instance i$i: generated $dir/config.toml is refused (see above)"
}

# The Redis master instance $1 follows now.
instance_redis() {
  local port
  port="$(master_port 2>/dev/null)" || { echo "the master the Sentinels name"; return; }
  echo "the master the Sentinels name, 127.0.0.1:$port now"
}

start_instance() {
  local i="$1" dir pid_file port
  dir="$(instance_dir "$i")"
  pid_file="$dir/pid"
  port="$(instance_port "$i")"
  if ! owned_pid "$pid_file" >/dev/null; then
    [[ -x "$SERVER_BIN" ]] ||
      die "no service binary at $SERVER_BIN; build it (cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target talent_server wechat_standin) or set TALENT_SERVER_BIN"
    port_free "$port" "instance i$i"
    mkdir -p "$dir"
    write_instance_conf "$i"
    launch "$pid_file" "*--config $dir/config.toml*" "$dir/server.log" \
      "$SERVER_BIN" --config "$dir/config.toml"
  fi
  local deadline=$((SECONDS + 60))
  until [[ "$(http_code "http://127.0.0.1:$port/ping")" == 200 ]]; do
    owned_pid "$pid_file" >/dev/null || {
      show_log "$dir/server.log"
      die "instance i$i exited during start-up; see $dir/server.log"
    }
    ((SECONDS < deadline)) || die "instance i$i did not answer /ping within 60s"
    sleep 0.1
  done
  echo "instance i$i on port $port (MariaDB n1-n3, Redis: $(instance_redis "$i"))"
}

stop_instance() {
  local i="$1" pid_file
  pid_file="$(instance_dir "$i")/pid"
  if ! signal_owned "$pid_file" TERM; then
    rm -f "$pid_file"
    return
  fi
  # The graceful stop lets running requests answer (server.shutdownTimeoutMs).
  wait_gone "$pid_file" "instance i$i" 60
  echo "instance i$i stopped"
}

# See HEALTH_PATH_SETTING.
health_path() {
  if [[ "$HEALTH_PATH_SETTING" != auto ]]; then
    echo "$HEALTH_PATH_SETTING"
    return
  fi
  local i code
  for i in "${INSTANCES[@]}"; do
    owned_pid "$(instance_dir "$i")/pid" >/dev/null || continue
    code="$(http_code "http://127.0.0.1:$(instance_port "$i")/readyz" 5)"
    if [[ "$code" == 200 || "$code" == 503 ]]; then
      echo /readyz
    else
      echo /ping
    fi
    return
  done
  die "no instance runs to ask whether it serves /readyz"
}

write_haproxy_conf() {
  local path="$1" i
  cat >"$HAPROXY_DIR/haproxy.cfg" <<CFG
global
    log stdout format raw local0
    stats socket $(haproxy_socket) mode 600 level admin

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
    bind 127.0.0.1:$HAPROXY_PORT
    default_backend instances

backend instances
    balance roundrobin
    option httpchk GET $path
    http-check expect status 200
    default-server inter 500ms fall 2 rise 2 send-proxy-v2 check-send-proxy
    # Each caller's address reaches the instance in the PROXY header (the
    # duplicate guard keys on it); the health checks send one too.
    source $BALANCER_SOURCE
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
CFG
  for i in "${INSTANCES[@]}"; do
    echo "    server i$i 127.0.0.1:$(instance_port "$i") check" >>"$HAPROXY_DIR/haproxy.cfg"
  done
  for i in "${INSTANCES[@]}"; do
    echo "    server i${i}-unready 127.0.0.1:$(instance_port "$i") backup" >>"$HAPROXY_DIR/haproxy.cfg"
  done
}

# Prints "<server> <status>" for each instance behind HAProxy.
haproxy_servers() {
  echo "show stat" | timeout 5 socat stdio "unix-connect:$(haproxy_socket)" 2>/dev/null |
    awk -F, '$1 == "instances" && $2 != "BACKEND" && $2 !~ /-unready$/ {print $2, $18}'
}

start_haproxy() {
  local pid_file="$HAPROXY_DIR/pid" path
  if owned_pid "$pid_file" >/dev/null; then
    path="$(sed -n 's/^ *option httpchk GET //p' "$HAPROXY_DIR/haproxy.cfg")"
  else
    port_free "$HAPROXY_PORT" "HAProxy"
    mkdir -p "$HAPROXY_DIR"
    path="$(health_path)"
    write_haproxy_conf "$path"
    "$HAPROXY" -c -q -f "$HAPROXY_DIR/haproxy.cfg" || die "haproxy refuses $HAPROXY_DIR/haproxy.cfg"
    rm -f "$(haproxy_socket)"
    launch "$pid_file" "*haproxy*$HAPROXY_DIR/haproxy.cfg*" "$HAPROXY_DIR/haproxy.log" \
      "$HAPROXY" -db -f "$HAPROXY_DIR/haproxy.cfg"
  fi
  local deadline=$((SECONDS + 20))
  until [[ "$(haproxy_servers | grep -c ' UP$' || true)" == "${#INSTANCES[@]}" ]]; do
    owned_pid "$pid_file" >/dev/null || {
      show_log "$HAPROXY_DIR/haproxy.log"
      die "haproxy exited; see $HAPROXY_DIR/haproxy.log"
    }
    ((SECONDS < deadline)) || die "haproxy does not see both instances UP within 20s (checking $path)"
    sleep 0.2
  done
  echo "haproxy on http://127.0.0.1:$HAPROXY_PORT, both instances UP (checking $path)"
}

stop_simple() {
  local pid_file="$1" what="$2"
  if ! signal_owned "$pid_file" TERM; then
    rm -f "$pid_file"
    return
  fi
  wait_gone "$pid_file" "$what" 30
  echo "$what stopped"
}

# ---- commands ---------------------------------------------------------------------------------

cmd_start() {
  local started=$SECONDS i
  mkdir -p "$CLUSTER_DIR"
  start_galera
  start_redis
  start_standin
  for i in "${INSTANCES[@]}"; do
    start_instance "$i"
  done
  start_haproxy
  echo "cluster ready in $((SECONDS - started)) s: http://127.0.0.1:$HAPROXY_PORT"
}

cmd_stop() {
  local i
  stop_simple "$HAPROXY_DIR/pid" haproxy
  for i in "${INSTANCES[@]}"; do
    stop_instance "$i"
  done
  stop_simple "$STANDIN_DIR/pid" stand-in
  stop_redis
  stop_galera
  echo "cluster stopped"
}

cmd_status() {
  local ok=0 n r i state line master
  for n in "${NODES[@]}"; do
    if owned_pid "$(node_dir "$n")/pid" >/dev/null; then
      state="$(node_state "$n")" || state=""
      read -r line _ size <<<"$state"
      echo "galera n$n: ${line:-no answer} (port $(sql_port "$n"), cluster size ${size:-?})"
      [[ "$state" == "Synced ON "* ]] || ok=1
    else
      echo "galera n$n: not running"
      ok=1
    fi
  done
  master="$(master_port 2>/dev/null)" || master=""
  for r in "${REDISES[@]}"; do
    if owned_pid "$(redis_dir "$r")/pid" >/dev/null; then
      state="$(rcli "$(redis_port "$r")" INFO replication | tr -d '\r' | sed -n 's/^role://p')"
      echo "redis r$r: ${state:-no answer} (port $(redis_port "$r"))"
      [[ -n "$state" ]] || ok=1
    else
      echo "redis r$r: not running"
      ok=1
    fi
  done
  for r in "${REDISES[@]}"; do
    if owned_pid "$(sentinel_dir "$r")/pid" >/dev/null && sentinel_ready "$r" 2; then
      echo "sentinel s$r: master '$MASTER_NAME' at 127.0.0.1:$master, 2 replicas, 2 other sentinels (port $(sentinel_port "$r"))"
    elif owned_pid "$(sentinel_dir "$r")/pid" >/dev/null; then
      echo "sentinel s$r: running, master '$MASTER_NAME' at ${master:-?} (not all replicas or sentinels seen)"
      ok=1
    else
      echo "sentinel s$r: not running"
      ok=1
    fi
  done
  if owned_pid "$STANDIN_DIR/pid" >/dev/null; then
    echo "stand-in: running (port $STANDIN_PORT)"
  else
    echo "stand-in: not running"
    ok=1
  fi
  for i in "${INSTANCES[@]}"; do
    if owned_pid "$(instance_dir "$i")/pid" >/dev/null &&
      [[ "$(http_code "http://127.0.0.1:$(instance_port "$i")/ping")" == 200 ]]; then
      echo "instance i$i: serving (port $(instance_port "$i"), MariaDB n1-n3, Redis through the Sentinels)"
    else
      echo "instance i$i: not serving"
      ok=1
    fi
  done
  if owned_pid "$HAPROXY_DIR/pid" >/dev/null; then
    local servers
    servers="$(haproxy_servers | tr '\n' ' ')"
    echo "haproxy: http://127.0.0.1:$HAPROXY_PORT, ${servers:-no stats}(checking $(sed -n 's/^ *option httpchk GET //p' "$HAPROXY_DIR/haproxy.cfg"))"
    [[ "$(haproxy_servers | grep -c ' UP$' || true)" == "${#INSTANCES[@]}" ]] || ok=1
  else
    echo "haproxy: not running"
    ok=1
  fi
  return "$ok"
}

cmd_env() {
  local n i nodes="" instances="" sentinels=""
  for n in "${NODES[@]}"; do nodes+="${nodes:+ }$(sql_port "$n")"; done
  for i in "${INSTANCES[@]}"; do instances+="${instances:+ }$(instance_port "$i")"; done
  for n in "${REDISES[@]}"; do sentinels+="${sentinels:+,}127.0.0.1:$(sentinel_port "$n")"; done
  printf 'export TALENT_CLUSTER_URL=%q\n' "http://127.0.0.1:$HAPROXY_PORT"
  printf 'export TALENT_CLUSTER_MYSQL_PORTS=%q\n' "$nodes"
  printf 'export TALENT_CLUSTER_INSTANCE_PORTS=%q\n' "$instances"
  printf 'export TALENT_CLUSTER_SENTINELS=%q\n' "$sentinels"
  printf 'export TALENT_CLUSTER_MASTER_NAME=%q\n' "$MASTER_NAME"
  printf 'export TALENT_CLUSTER_STANDIN_PORT=%q\n' "$STANDIN_PORT"
  printf 'export TALENT_DB_PASSWORD=%q\n' "$(db_password)"
}

main() {
  (($# >= 1)) || usage
  local cmd="$1"
  shift
  MARIADB="$(find_tool mariadb)"
  MARIADBD="$(find_tool mariadbd)"
  REDIS_CLI="$(find_tool redis-cli)"
  REDIS_SERVER="$(find_tool redis-server)"
  REDIS_SENTINEL="$(find_tool redis-sentinel)"
  HAPROXY="$(find_tool haproxy)"
  find_tool socat >/dev/null
  find_tool rsync >/dev/null # the state transfers of Galera
  find_tool ss >/dev/null
  SERVER_BIN="${TALENT_SERVER_BIN:-$ROOT/build/talent_server}"
  STANDIN_BIN="${TALENT_STANDIN_BIN:-$ROOT/build/wechat_standin}"
  [[ -f /usr/lib/galera/libgalera_smm.so ]] || die "galera-4 is not installed (run scripts/install-deps.sh)"
  case "$cmd" in
    start) (($# == 0)) || usage; cmd_start ;;
    stop) (($# == 0)) || usage; cmd_stop ;;
    status) (($# == 0)) || usage; cmd_status ;;
    env) (($# == 0)) || usage; cmd_env ;;
    sql)
      (($# >= 1)) || usage
      check_index node "$1" 3
      local n="$1"
      shift
      node_sql "$n" "$DB_NAME" "$@"
      ;;
    bench)
      cmd_status >/dev/null || die "the cluster is not whole; see scripts/cluster.sh status"
      BENCH_TARGET="$ROOT/scripts/bench-cluster.sh" exec "$ROOT/scripts/bench.sh" "$@"
      ;;
    reset-db)
      (($# == 0)) || usage
      local first
      first="$(running_nodes)"
      first="${first%%$'\n'*}"
      if [[ -z "$first" ]] || ! node_synced "$first"; then
        die "no Galera node is Synced; use start"
      fi
      prepare_database "$first" reload
      ;;
    stop-node) (($# == 1)) || usage; check_index node "$1" 3; stop_node "$1" ;;
    kill-node)
      (($# == 1)) || usage
      check_index node "$1" 3
      signal_owned "$(node_dir "$1")/pid" KILL || die "galera n$1 is not running"
      echo "galera n$1 killed"
      ;;
    pause-node | resume-node)
      (($# == 1)) || usage
      check_index node "$1" 3
      local sig=STOP
      [[ "$cmd" == resume-node ]] && sig=CONT
      signal_owned "$(node_dir "$1")/pid" "$sig" || die "galera n$1 is not running"
      echo "galera n$1 sent SIG$sig"
      ;;
    start-node | recover-node)
      (($# == 1)) || usage
      check_index node "$1" 3
      [[ -n "$(running_nodes)" ]] || die "no Galera node runs to join; use start"
      start_node "$1"
      wait_synced "$1" 300
      ;;
    kill-redis-master) (($# == 0)) || usage; kill_redis_master ;;
    start-redis) (($# == 1)) || usage; check_index redis "$1" 3; restart_redis "$1" ;;
    stop-instance) (($# == 1)) || usage; check_index instance "$1" 2; stop_instance "$1" ;;
    start-instance)
      (($# == 1)) || usage
      check_index instance "$1" 2
      start_instance "$1"
      ;;
    *) usage ;;
  esac
}

main "$@"
