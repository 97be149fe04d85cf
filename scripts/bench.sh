#!/usr/bin/env bash
# Load test against the real stack: the optimised build of the server, a
# private MariaDB and Redis ("bench" stack on ports 43306/46379) and the WeChat
# stand-in, driven by wrk. For each route it prints requests/s, p50 and p99,
# the CPU time per request of the server, MariaDB and Redis (from /proc before
# and after the run), system calls per request of the server (perf, where the
# kernel allows it) and the SQL statements and Redis commands per request
# (server status counters), then the server's peak memory.
#
#   scripts/bench.sh [--observability] [BUILD_DIR]
#       BUILD_DIR: an already built tree to measure (default: build/, built here)
#       --observability: two servers on the same stack, one with the metrics and
#       the access log on (as installed) and one with both off (admin.address
#       and server.accessLog empty); each route is measured on one and then the
#       other, and the table has a row for each. The machine is shared and
#       noisy: compare the rows of one run, not figures of different runs.
set -euo pipefail
OBSERVE_BOTH=0
if [[ "${1:-}" == "--observability" ]]; then
  OBSERVE_BOTH=1
  shift
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/install-deps.sh"
command -v wrk >/dev/null || apt-get install -y --no-install-recommends wrk
command -v perf >/dev/null || apt-get install -y --no-install-recommends linux-perf || true

BUILD="${1:-$ROOT/build}"
if [[ $# -eq 0 ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$BUILD" --target talent_server wechat_standin
fi
DURATION="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-32}"

# BENCH_MYSQL_PORT / BENCH_REDIS_PORT move the private stack off its default ports.
export TALENT_MYSQL_PORT="${BENCH_MYSQL_PORT:-43306}" TALENT_REDIS_PORT="${BENCH_REDIS_PORT:-46379}"
"$ROOT/scripts/stack.sh" start bench
trap '"$ROOT/scripts/stack.sh" stop bench; kill $STANDIN_PID 2>/dev/null || true' EXIT
"$ROOT/scripts/stack.sh" reset-db bench --demo
eval "$("$ROOT/scripts/stack.sh" env bench)"
STACK="$ROOT/.stack/bench"

"$BUILD/wechat_standin" --port 48080 > /dev/null 2>&1 &
STANDIN_PID=$!
# start_server PORT on|off: metrics and access log on (the admin listener on
# PORT+100, the access log in the stack folder) or both off.
start_server() {
  local port="$1" observe="$2" config="$STACK/config-$1.toml" access="" admin=""
  if [[ "$observe" == on ]]; then
    access="$STACK/access-$port.log"
    admin="127.0.0.1:$((port + 100))"
  fi
  sed -e "s|^address = \"127.0.0.1:8199\".*|address = \"127.0.0.1:$port\"|" \
      -e "s|^port = 3306|port = $TALENT_MYSQL_PORT|" \
      -e "s|^pass = \"CHANGE-ME\"|pass = \"$TALENT_DB_PASSWORD\"|" \
      -e "s|^address = \"127.0.0.1:6379\"|address = \"127.0.0.1:$TALENT_REDIS_PORT\"|" \
      -e "s|^apiBaseUrl = .*|apiBaseUrl = \"http://127.0.0.1:48080\"|" \
      -e "s|^appsecret = \"CHANGE-ME\"|appsecret = \"local-standin-secret\"|" \
      -e "s|^accessLog = .*|accessLog = \"$access\"|" \
      -e "s|^address = \"127.0.0.1:8299\".*|address = \"$admin\"|" \
      "$ROOT/config.example.toml" > "$config"
  LD_PRELOAD="${BENCH_PRELOAD:-}" "$BUILD/talent_server" --config "$config" > /dev/null \
    2> "$STACK/server-$port.err" &
  LAST_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break; sleep 0.1; done
}
start_server 48199 on
SERVER_PID=$LAST_PID
OFF_PID=""
if ((OBSERVE_BOTH)); then
  start_server 48198 off
  OFF_PID=$LAST_PID
fi
trap '"$ROOT/scripts/stack.sh" stop bench; kill $STANDIN_PID $SERVER_PID $OFF_PID 2>/dev/null || true' EXIT

MYSQL_PID=$(head -n1 "$STACK/mysqld.pid")
REDIS_PID=$(head -n1 "$STACK/redis.pid")
TICKS=$(getconf CLK_TCK)
sql() { mariadb --socket="$TALENT_MYSQL_SOCKET" -uroot -N -B -e "$1" 2>/dev/null || \
        mariadb -h127.0.0.1 -P"$TALENT_MYSQL_PORT" -utalent -p"$TALENT_DB_PASSWORD" -N -B -e "$1"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
statements() { sql "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute','Com_begin','Com_commit','Com_rollback')" | awk '{s += $2} END {print s}'; }
redis_cmds() { redis-cli -p "$TALENT_REDIS_PORT" INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }

# A few hundred open projects with two tiers each, for the square's page of 10.
sql "INSERT INTO talent.project_info (project_id, project_name, project_status, project_type,
       project_platform, project_form, recruit_ddl, recruit_num, enterprise_id, product_id,
       fee_form, product_snap, product_photo_snap)
     SELECT 5000000000 + seq, CONCAT('压测项目 ', seq), 4 + seq % 5, 1, 1 + seq % 3, 1 + seq % 4,
       '2027-01-01 00:00:00' + INTERVAL seq HOUR, 10, '100001', 501, '1,3', '{}', '[]'
     FROM talent.seq_1_to_300;
     INSERT INTO talent.recruit_strategy (recruit_strategy_id, fee_form, strategy_id,
       followers_low, followers_up, recruit_number, project_id, service_charge)
     SELECT 100000 + seq, 1 + seq % 2 * 2, 1 + seq % 2, 10000 * (seq % 2), 10000 + 90000 * (seq % 2),
       5, 5000000000 + FLOOR((seq + 1) / 2), 50
     FROM talent.seq_1_to_600"

LOGIN=$(curl -s -c "$STACK/cookies" -H 'Content-Type: application/json' \
  -d '{"code":"bench","nickname":"b","avatar":"a","gender":1}' http://127.0.0.1:48199/vorsee/c/p/login)
TOKEN=$(echo "$LOGIN" | sed -E 's/.*"token":"([0-9a-f]{32})".*/\1/')
SESSION=$(awk '$6=="session"{print $7}' "$STACK/cookies")
curl -s -o /dev/null -b "$STACK/cookies" -H "Token: $TOKEN" -H 'Content-Type: application/json' \
  -d '{"platform_id":1,"platform_nickname":"bench","fans_count":5000}' \
  http://127.0.0.1:48199/vorsee/c/t/p/add-talent-account
# Twenty tasks of the bench talent, over the projects above, for its task list.
sql "INSERT INTO talent.vorsee_task_info (task_id, project_id, talent_id, task_stage, task_status,
       script_status, sketch_status, link_status, data_status)
     SELECT 6000000000 + seq, 5000000000 + seq, t.id, 1 + seq % 16, 1, 1, 1, 1, 1
     FROM talent.seq_1_to_20 JOIN talent.vorsee_talent_info t
       ON t.talent_wx_openid = 'standin-openid-bench'"

# A few hundred open selections for the selection square, and twenty selection
# tasks of the bench talent at stage 8 over them, for its workspace list.
sql "INSERT INTO talent.vorssee_selection_info (selection_id, selection_name, enterprise_id,
       product_id, content_type, selection_status, task_mode, platform, sample_mode,
       commission_rate, task_reward, task_ddl, product_snap, product_photo_snap, product_category)
     SELECT 8000000000 + seq, CONCAT('压测选品 ', seq), '100001', 601, 1, 6 + seq % 3, 1 + seq % 2,
       1 + seq % 3, 1 + seq % 2, seq % 20, seq % 50, '2027-01-01 00:00:00' + INTERVAL seq HOUR,
       '{\"product_price\":10}', '[]', seq % 8
     FROM talent.seq_1_to_300;
     INSERT INTO talent.vorssee_sec_task_info (task_id, selection_id, talent_id, task_stage,
       task_status, task_mode, sample_mode, assignment_status)
     SELECT 7000000000 + seq, 8000000000 + seq, t.id, 8, 1, 1, 1, 1
     FROM talent.seq_1_to_20 JOIN talent.vorsee_talent_info t
       ON t.talent_wx_openid = 'standin-openid-bench'"

# Each guarded request needs its own URI, or the one-second duplicate guard refuses it.
# wrk's threads start from the same random seed: each gets its own number.
cat > "$STACK/unique.lua" <<LUA
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
request = function()
  n = n + 1
  local sep = wrk.path:find("?", 1, true) and "&" or "?"
  return wrk.format("GET", wrk.path .. sep .. "n=" .. tid .. "-" .. n,
    {["Token"] = "$TOKEN", ["Cookie"] = "session=$SESSION"})
end
done = function(summary, latency, requests)
  io.write(string.format("BENCH %d %.3f %.3f\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA
cat > "$STACK/signup.lua" <<LUA
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", wrk.path .. "?n=" .. tid .. "-" .. n,
    {["Token"] = "$TOKEN", ["Cookie"] = "session=$SESSION",
     ["Content-Type"] = "application/json"},
    '{"project_id":"3000000101","strategy_id":1,"address_id":0,"offer":0}')
end
done = function(summary, latency, requests)
  io.write(string.format("BENCH %d %.3f %.3f\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA
cat > "$STACK/plain.lua" <<LUA
done = function(summary, latency, requests)
  io.write(string.format("BENCH %d %.3f %.3f\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA

printf '%-24s %9s %8s %8s %9s %9s %9s %9s %6s %6s\n' route req/s p50ms p99ms \
  svc_us/r db_us/r redis_us/r sysc/r sql/r redis/r
# One request of each route first, so the figures are known to be real answers.
sample() {
  local name="$1" path="$2" sep="?"
  [[ "$path" == *\?* ]] && sep="&"
  printf '%-18s %s\n' "$name" "$(curl -s -H "Token: $TOKEN" -H "Cookie: session=$SESSION" \
    "http://127.0.0.1:$PORT$path${sep}sample=$RANDOM" | head -c 110)" >> "$STACK/samples.txt"
}
: > "$STACK/samples.txt"
# Measures one route on the server at $PORT (process $PID), labelled $LABEL.
PORT=48199 PID=$SERVER_PID LABEL=""
measure() {
  local name="$1" script="$2" path="$3"
  # BENCH_ONLY=route[,route...] measures only those; BENCH_RECORD=file also
  # records a CPU profile of the server during each (perf record -g).
  [[ -n "${BENCH_ONLY:-}" && ",$BENCH_ONLY," != *",$name,"* ]] && return 0
  local rec_pid=""
  if [[ -n "${BENCH_RECORD:-}" ]]; then
    perf record -g -o "$BENCH_RECORD" -p "$PID" -- sleep "$DURATION" > /dev/null 2>&1 &
    rec_pid=$!
  fi
  [[ "$script" != signup.lua ]] && sample "$name" "$path"
  local s0 m0 r0 q0 c0 perf_out="$STACK/perf.$name"
  s0=$(cpu_ticks "$PID"); m0=$(cpu_ticks "$MYSQL_PID"); r0=$(cpu_ticks "$REDIS_PID")
  q0=$(statements); c0=$(redis_cmds)
  local perf_pid=""
  if command -v perf >/dev/null; then
    perf stat -e raw_syscalls:sys_enter -p "$PID" -x, -o "$perf_out" \
      -- sleep "$DURATION" 2>/dev/null &
    perf_pid=$!
  fi
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" -s "$STACK/$script" "http://127.0.0.1:$PORT$path" \
        | awk '/^BENCH/ {print $2, $3, $4}')
  [[ -n "$perf_pid" ]] && wait "$perf_pid" 2>/dev/null || true
  [[ -n "$rec_pid" ]] && wait "$rec_pid" 2>/dev/null || true
  local s1 m1 r1 q1 c1
  s1=$(cpu_ticks "$PID"); m1=$(cpu_ticks "$MYSQL_PID"); r1=$(cpu_ticks "$REDIS_PID")
  q1=$(statements); c1=$(redis_cmds)
  local syscalls="n/a"
  if [[ -s "$perf_out" ]]; then
    syscalls=$(awk -F, '/raw_syscalls/ {print $1}' "$perf_out")
  fi
  read -r n p50 p99 <<< "$out"
  awk -v name="$name$LABEL" -v n="$n" -v d="$DURATION" -v p50="$p50" -v p99="$p99" -v t="$TICKS" \
      -v s=$((s1 - s0)) -v m=$((m1 - m0)) -v r=$((r1 - r0)) -v q=$((q1 - q0)) -v c=$((c1 - c0)) \
      -v sc="$syscalls" 'BEGIN {
    us = 1e6 / t;
    scr = (sc == "n/a" || sc == "" || sc ~ /not/) ? "n/a" : sprintf("%.1f", sc / n);
    printf "%-24s %9.0f %8.2f %8.2f %9.1f %9.1f %9.1f %9s %6.2f %6.2f\n", name, n / d, p50, p99,
      s * us / n, m * us / n, r * us / n, scr, q / n, c / n }'
}
run() {
  if ((OBSERVE_BOTH)); then
    PORT=48199 PID=$SERVER_PID LABEL=" [obs on]" measure "$@"
    PORT=48198 PID=$OFF_PID LABEL=" [obs off]" measure "$@"
  else
    measure "$@"
  fi
}
run ping plain.lua /ping
run get-info-tables plain.lua /vorsee/c/g/get-info-tables
run get-talent-info unique.lua /vorsee/c/t/g/get-talent-info
run get-my-info-num unique.lua /vorsee/c/t/g/get-my-info-num
run get-task-brief-list unique.lua /vorsee/c/t/g/get-task-brief-list
run get-project-list plain.lua "/vorsee/c/g/get-project-list?idx=3&cnt=10"
run get-selection-list plain.lua "/vorsee/c/g/get-selection-list?idx=3&cnt=10"
run get-exe-sec-task-list unique.lua "/vorsee/c/t/g/get-exe-sec-task-list?taskStage=4"
run sign-up-task signup.lua /vorsee/c/t/p/sign-up-task
echo "== one answer of each route"
cat "$STACK/samples.txt"
echo "== server memory"
grep -E 'VmHWM|VmRSS|Threads' "/proc/$SERVER_PID/status"
