# Sourced by scripts/bench.sh (BENCH_TARGET) when `scripts/cluster.sh bench`
# measures the local cluster: the same routes and data through HAProxy, the
# service CPU summed over both instances, the database CPU over the three
# Galera nodes, the Redis CPU over the master and its two replicas (the
# Sentinels and HAProxy are not counted), and after each pass the share of
# transaction runs that were retries, from both instances' metrics.
# shellcheck shell=bash disable=SC2034  # the variables are read by bench.sh

CLUSTER="$ROOT/scripts/cluster.sh"
STACK="$ROOT/.stack/cluster/bench"
mkdir -p "$STACK"
eval "$("$CLUSTER" env)"
HTTP_PORT="${TALENT_CLUSTER_URL##*:}"
read -r -a INSTANCE_PORTS <<<"$TALENT_CLUSTER_INSTANCE_PORTS"
first_pid() { head -n1 "$ROOT/.stack/cluster/$1/pid"; }
SERVER_PIDS="$(first_pid instance/i1) $(first_pid instance/i2)"
MYSQL_PID="$(first_pid galera/n1) $(first_pid galera/n2) $(first_pid galera/n3)"
REDIS_PID="$(first_pid redis/r1) $(first_pid redis/r2) $(first_pid redis/r3)"
# The figures of one instance (memory, system calls) are those of i1.
SERVER_PID="$(first_pid instance/i1)"
# System calls would be i1's only: not counted here.
perf() { return 1; }

sql() { "$CLUSTER" sql 1 -N -B -e "$1"; }
statements() {
  local n
  for n in 1 2 3; do
    "$CLUSTER" sql "$n" -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute','Com_begin','Com_commit','Com_rollback')"
  done | awk '{s += $2} END {print s}'
}
redis_cmds() {
  local sentinel="${TALENT_CLUSTER_SENTINELS%%,*}" master
  master="$(redis-cli -p "${sentinel##*:}" SENTINEL get-master-addr-by-name "$TALENT_CLUSTER_MASTER_NAME" | tail -n1)"
  redis-cli -p "$master" INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'
}
# Requests answered by both instances, from their metrics; hand-overs are
# logged by each instance into its own log: not counted here.
counts() {
  local p
  for p in "${INSTANCE_PORTS[@]}"; do curl -s "http://127.0.0.1:$((p + 10))/metrics"; done |
    awk '/^talent_http_requests_total/ {n += $NF} END {printf "%d 0\n", n}'
}
reset_db() { "$CLUSTER" reset-db > /dev/null; }
start_server() {
  [[ "$1" == on ]] || { echo "bench: the cluster's instances run with the metrics and the access log on" >&2; exit 2; }
  curl -sf -o /dev/null "http://127.0.0.1:$HTTP_PORT/readyz" ||
    { echo "bench: the cluster does not answer; scripts/cluster.sh start" >&2; exit 1; }
}

# Transaction runs (commit + rollback + unknown) and retries, both instances.
tx_counts() {
  local p
  for p in "${INSTANCE_PORTS[@]}"; do curl -s "http://127.0.0.1:$((p + 10))/metrics"; done |
    awk -F'[{}" ]+' '/^talent_db_transactions_total/ {
      if ($3 == "retry") r += $NF; else t += $NF } END {print t + 0, r + 0}'
}
eval "bench_measure() $(declare -f run | sed 1d)"
run() {
  [[ -n "${BENCH_ONLY:-}" && ",$BENCH_ONLY," != *",$1,"* ]] && return 0
  local t0 r0 t1 r1
  read -r t0 r0 <<<"$(tx_counts)"
  bench_measure "$@"
  read -r t1 r1 <<<"$(tx_counts)"
  echo "$1 $((t1 - t0)) $((r1 - r0))" >>"$STACK/retries.$PASS"
}
stop_server() {
  echo "== transaction runs and retries per route (both instances)"
  printf '%-20s %9s %9s %9s\n' route runs retries retried%
  awk '{ printf "%-20s %9d %9d %9.2f\n", $1, $2, $3, ($2 > 0 ? 100 * $3 / $2 : 0) }' "$STACK/retries.$PASS"
  rm -f "$STACK/retries.$PASS"
}
