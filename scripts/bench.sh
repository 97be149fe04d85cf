#!/usr/bin/env bash
# Load test against the real stack: the optimised build of the server, a
# private MariaDB and Redis ("bench" stack on ports 18306/18379) and the WeChat
# stand-in, driven by wrk. For each route it prints requests/s, p50 and p99,
# the CPU time per request of the server, MariaDB and Redis (from /proc at the
# ends of the measured window, over the requests the server answered in it:
# it logs that count and the hand-overs below on SIGUSR1), system calls per
# request of the server and the futex calls among them (perf, where the
# kernel allows it, in BENCH_SYSCALL_SECONDS (2) more seconds of the same load
# after the window, so that the tracer's cost is not in the server's CPU), the
# SQL statements and Redis commands per request (server status counters), the
# connections lent to another I/O thread per request (hand-overs) and the
# machine's one-minute load average at the route's end, then the server's
# peak memory.
# The sign-ups and withdrawals each write something new: the seeding sign-ups
# are many talents signing up for one project at once (one hot row), every
# selection sign-up is a new pair of talent and selection, every withdrawal
# moves an income of its own.
# A heavy talent with 3,000 seeding and 3,000 selection tasks (snapshots
# filled) is measured on its task list and its system selection list, with
# the server's resident memory before, at the peak of that load and after 10 s
# of light reads.
#
#   scripts/bench.sh [--observability on|off|both] [BUILD_DIR]
#       BUILD_DIR: an already built tree to measure (default: build/, built here)
#       --observability: the metrics and the access log on (the default: the
#       admin listener on BENCH_ADMIN_PORT, default HTTP port + 100, the access
#       log in the stack folder), off (admin.address and server.accessLog
#       empty), or both: one pass of every route with them on and one with them
#       off, each on fresh data (the writing routes consume theirs), then the
#       two side by side. The machine is shared and noisy: compare the figures
#       of one run, not of different runs.
#   BENCH_TARGET=FILE: measure a running service instead of the private stack:
#       FILE is sourced after the functions below and replaces those that
#       reach the stack (scripts/bench-cluster.sh, run by `scripts/cluster.sh bench`).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OBSERVE=on
BUILD_ARG=""
while (($#)); do
  case "$1" in
    --observability) OBSERVE="${2:-}"; shift 2 || shift ;;
    --observability=*) OBSERVE="${1#*=}"; shift ;;
    -*) echo "bench: unknown option $1" >&2; exit 2 ;;
    *) BUILD_ARG="$1"; shift ;;
  esac
done
case "$OBSERVE" in
  on | off) PASSES=("$OBSERVE") ;;
  both) PASSES=(on off) ;;
  *) echo "bench: --observability takes on, off or both" >&2; exit 2 ;;
esac
"$ROOT/scripts/install-deps.sh"
command -v wrk >/dev/null || apt-get install -y --no-install-recommends wrk
command -v perf >/dev/null || apt-get install -y --no-install-recommends linux-perf || true

BUILD="${BUILD_ARG:-$ROOT/build}"
if [[ -z "$BUILD_ARG" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$BUILD" --target talent_server wechat_standin driver_floor
fi
DURATION="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-32}"
# The server's I/O threads (0: one per core, as installed). wrk and MariaDB run
# on the same cores here: with as many I/O threads as cores, an I/O thread
# holding ready connections is preempted by them, which shows in p99;
# BENCH_IO_THREADS=1 leaves a core to the load generator. BENCH_POOL_SIZE sets
# the pool's connections (database.default.poolSize, 8 as installed), which
# also bounds the default I/O threads (half of it).

# Other ports for a second bench on the same machine: BENCH_MYSQL_PORT,
# BENCH_REDIS_PORT, BENCH_HTTP_PORT, BENCH_STANDIN_PORT. Keep them below the
# kernel's ephemeral range (32768 and up): an outgoing connection may hold
# such a port as its source, and the next start cannot bind it.
export TALENT_MYSQL_PORT="${BENCH_MYSQL_PORT:-18306}" TALENT_REDIS_PORT="${BENCH_REDIS_PORT:-18379}"
HTTP_PORT="${BENCH_HTTP_PORT:-18199}"
STANDIN_PORT="${BENCH_STANDIN_PORT:-18088}"
ADMIN_PORT="${BENCH_ADMIN_PORT:-$((HTTP_PORT + 100))}"
SERVER_PID=""
if [[ -z "${BENCH_TARGET:-}" ]]; then
"$ROOT/scripts/stack.sh" start bench
trap '"$ROOT/scripts/stack.sh" stop bench; kill $STANDIN_PID $SERVER_PID 2>/dev/null || true' EXIT
eval "$("$ROOT/scripts/stack.sh" env bench)"
STACK="$ROOT/.stack/bench"

"$BUILD/wechat_standin" --port "$STANDIN_PORT" > /dev/null 2>&1 &
STANDIN_PID=$!
fi

# start_server on|off: the metrics and the access log on (as installed) or
# both off.
start_server() {
  local observe="$1" config="$STACK/config-$1.toml" access="" admin=""
  if [[ "$observe" == on ]]; then
    access="$STACK/access.log"
    admin="127.0.0.1:$ADMIN_PORT"
  fi
  sed -e "s|^address = \"127.0.0.1:8199\".*|address = \"127.0.0.1:$HTTP_PORT\"|" \
      -e "s|^port = 3306|port = $TALENT_MYSQL_PORT|" \
      -e "s|^pass = \"CHANGE-ME\"|pass = \"$TALENT_DB_PASSWORD\"|" \
      -e "s|^address = \"127.0.0.1:6379\"|address = \"127.0.0.1:$TALENT_REDIS_PORT\"|" \
      -e "s|^apiBaseUrl = .*|apiBaseUrl = \"http://127.0.0.1:$STANDIN_PORT\"|" \
      -e "s|^appsecret = \"CHANGE-ME\"|appsecret = \"local-standin-secret\"|" \
      -e "s|^accessLog = .*|accessLog = \"$access\"|" \
      -e "s|^ioThreads = 0 |ioThreads = ${BENCH_IO_THREADS:-0} |" \
      -e "s|^poolSize = 8 |poolSize = ${BENCH_POOL_SIZE:-8} |" \
      -e "s|^address = \"127.0.0.1:8299\".*|address = \"$admin\"|" \
      "$ROOT/config.example.toml" > "$config"
  # Each start begins a new log: the bench writes gigabytes of it and reads none.
  [[ -z "$access" ]] || : > "$access"
  LD_PRELOAD="${BENCH_PRELOAD:-}" "$BUILD/talent_server" --config "$config" > /dev/null \
    2> "$STACK/server.err" &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:$HTTP_PORT/ping && break; sleep 0.1; done
  if ! kill -0 "$SERVER_PID" 2> /dev/null; then
    echo "bench: the server did not start:" >&2
    tail -n 3 "$STACK/server.err" >&2
    exit 1
  fi
}
stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

if [[ -z "${BENCH_TARGET:-}" ]]; then
MYSQL_PID=$(head -n1 "$STACK/mysqld.pid")
REDIS_PID=$(head -n1 "$STACK/redis.pid")
fi
TICKS=$(getconf CLK_TCK)
sql() { mariadb --socket="$TALENT_MYSQL_SOCKET" -uroot -N -B -e "$1" 2>/dev/null || \
        mariadb -h127.0.0.1 -P"$TALENT_MYSQL_PORT" -utalent -p"$TALENT_DB_PASSWORD" -N -B -e "$1"; }
# The CPU time of the processes named, summed.
cpu_ticks() { local p; for p in "$@"; do cat "/proc/$p/stat"; done | awk '{s += $14 + $15} END {print s}'; }
statements() { sql "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute','Com_begin','Com_commit','Com_rollback')" | awk '{s += $2} END {print s}'; }
redis_cmds() { redis-cli -p "$TALENT_REDIS_PORT" INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }

# A logged-in caller's token and session cookie: "TOKEN SESSION".
login() {
  local out
  out=$(curl -s -c "$STACK/cookies.$1" -H 'Content-Type: application/json' \
    -d "{\"code\":\"$1\",\"nickname\":\"b\",\"avatar\":\"a\",\"gender\":1}" \
    http://127.0.0.1:$HTTP_PORT/vorsee/c/p/login)
  echo "$(echo "$out" | sed -E 's/.*"token":"([0-9a-f]{32})".*/\1/') $(awk '$6=="session"{print $7}' "$STACK/cookies.$1")"
}

# The data set of one pass, loaded into a freshly reset database with the
# server running (the callers log in through it).
prepare() {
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

read -r TOKEN SESSION <<< "$(login bench)"
curl -s -o /dev/null -b "$STACK/cookies.bench" -H "Token: $TOKEN" -H 'Content-Type: application/json' \
  -d '{"platform_id":1,"platform_nickname":"bench","fans_count":5000}' \
  http://127.0.0.1:$HTTP_PORT/vorsee/c/t/p/add-talent-account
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

# A hundred more talents whose ids end in 00..99: a withdrawal id holds the
# last two digits of its talent's id and a two-digit draw, so a hundred ids a
# day per ending. Each has an account on platform 1, an address, payout
# details and withdrawable incomes 1-1.5 yuan (ids 100000000 + 1000 * k + j).
WORKERS=100
WITHDRAW_INCOMES=60
sql "INSERT INTO talent.vorsee_talent_info (id, talent_wx_openid, talent_wx_nickname, avatar,
       canwithdraw, point)
     SELECT CONCAT('2000000', LPAD(seq, 2, '0')), CONCAT('standin-openid-bw', seq),
       CONCAT('压测达人 ', seq), 'a', 1000, 0
     FROM talent.seq_0_to_$((WORKERS - 1));
     INSERT INTO talent.vorsee_platform_account_info (talent_id, platform_id, platform_nickname,
       fans_count)
     SELECT CONCAT('2000000', LPAD(seq, 2, '0')), 1, CONCAT('bw', seq), 5000
     FROM talent.seq_0_to_$((WORKERS - 1));
     INSERT INTO talent.vorsee_talent_delivery_address (address_id, talent_id, region_code,
       detail_addr, phone_number, receiver_name, default_tag)
     SELECT 900000 + seq, CONCAT('2000000', LPAD(seq, 2, '0')), 310104, '压测路 1 号',
       '13800000000', '压测', 1
     FROM talent.seq_0_to_$((WORKERS - 1));
     INSERT INTO talent.vorssee_talent_bank (talent_id, name, phone, bank, bank_card_number,
       bank_open_address, bank_card_id)
     SELECT CONCAT('2000000', LPAD(seq, 2, '0')), '压测', '13800000000', '银行', '6222', 310000,
       '3101'
     FROM talent.seq_0_to_$((WORKERS - 1));
     INSERT INTO talent.vorssee_talent_income (id, talent_id, task_name, income, income_type,
       withdraw_status, income_at)
     SELECT 100000000 + 1000 * w.seq + i.seq, CONCAT('2000000', LPAD(w.seq, 2, '0')),
       CONCAT('压测任务 ', i.seq), 1 + i.seq % 2 / 2, 1, 1, '2026-01-01 00:00:00'
     FROM talent.seq_0_to_$((WORKERS - 1)) w JOIN talent.seq_1_to_$WITHDRAW_INCOMES i"
: > "$STACK/workers.lua"
for k in $(seq 0 $((WORKERS - 1))); do
  read -r token session <<< "$(login "bw$k")"
  printf '{"%s", "%s"},\n' "$token" "$session" >> "$STACK/workers.lua"
done

# The heavy talent: 3,000 seeding tasks over 30 projects and 3,000 selection
# tasks over 30 selections, every stage taken, snapshots as a sign-up writes
# them; the system list's group 1 holds all of its selection tasks.
HEAVY_TASKS=3000
PLATFORM_SNAP='{\"platform_id\":1,\"platform_nickname\":\"heavy\",\"fans_count\":52000,\"home_page_url\":\"https://www.xiaohongshu.com/user/profile/5f1d2c3b4a5e6f7a8b9c0d1e\",\"home_page_capture_url\":\"https://img.example/capture/5f1d2c3b.png\"}'
PERSONAL_SNAP='{\"talent_wx_nickname\":\"压测重度达人\",\"talent_phone_number\":\"13800000000\",\"talent_age_bracket\":2,\"talent_nationality\":1,\"visit_store_region\":310000}'
ADDRESS_SNAP='{\"region_code\":310104,\"detail_addr\":\"上海市徐汇区压测路 1 号 2 幢 301 室\",\"phone_number\":\"13800000000\",\"receiver_name\":\"压测\"}'
sql "INSERT INTO talent.vorsee_talent_info (id, talent_wx_openid, talent_wx_nickname, avatar)
       VALUES ('300000000', 'standin-openid-heavy', '压测重度达人', 'a');
     INSERT INTO talent.vorsee_platform_account_info (talent_id, platform_id, platform_nickname,
       fans_count)
     SELECT '300000000', seq, CONCAT('heavy', seq), 52000 FROM talent.seq_1_to_3;
     INSERT INTO talent.vorsee_task_info (task_id, project_id, talent_id, task_stage, task_status,
       script_status, sketch_status, link_status, data_status, task_reward, fee_form,
       cur_break_at, talent_platform_info_snap, talent_personal_info_snap, talent_post_addr_snap)
     SELECT 6100000000 + seq, 5000000001 + seq % 30, '300000000', seq % 17, 1, 1, 1, 1, 1,
       100 + seq % 50, 1 + seq % 3, '2026-12-01 00:00:00' + INTERVAL seq MINUTE,
       '$PLATFORM_SNAP', '$PERSONAL_SNAP', '$ADDRESS_SNAP'
     FROM talent.seq_1_to_$HEAVY_TASKS;
     INSERT INTO talent.vorssee_sec_task_info (task_id, selection_id, talent_id, task_stage,
       task_status, task_mode, sample_mode, assignment_status, task_reward, talent_payment,
       create_date, talent_platform_info_snap, talent_personal_info_snap, talent_post_addr_snap)
     SELECT 7100000000 + seq, 8000000001 + seq % 30, '300000000', 1 + seq % 10, 1, 1 + seq % 2,
       1 + seq % 2, 1, 20 + seq % 30, 5, '2026-12-01 00:00:00' + INTERVAL seq MINUTE,
       '$PLATFORM_SNAP', '$PERSONAL_SNAP', '$ADDRESS_SNAP'
     FROM talent.seq_1_to_$HEAVY_TASKS"
read -r HEAVY_TOKEN HEAVY_SESSION <<< "$(login heavy)"

# Open selections for the selection sign-up, SEC_PER_THREAD for each wrk
# thread, each shipping samples, with a team anybody signing up may name and
# a reward rule for that team: the sign-up reads, credits the team and takes
# a sample. Request n of a thread signs worker floor(n / SEC_PER_THREAD) up
# for selection n mod SEC_PER_THREAD, a new pair every time.
SEC_PER_THREAD=300
sql "INSERT INTO talent.vorssee_selection_info (selection_id, selection_name, enterprise_id,
       product_id, content_type, selection_status, task_mode, platform, sample_mode, remain_num,
       sample_num, task_reward, task_ddl, product_snap, product_photo_snap)
     SELECT 8100000000 + t.seq * 100000 + s.seq, CONCAT('压测报名选品 ', s.seq), '100001', 601,
       777, 6, 1, 1, 2, 1000, 1000, 50, '2027-01-01 00:00:00', '{\"product_price\":10}', '[]'
     FROM talent.seq_1_to_2 t JOIN talent.seq_0_to_$((SEC_PER_THREAD - 1)) s;
     INSERT INTO talent.vorssee_talent_team (team_id, talent_id, selection_id, project_type,
       team_status)
     SELECT CONCAT('9', selection_id), '200000000', selection_id, 2, 1
     FROM talent.vorssee_selection_info WHERE content_type = 777;
     INSERT INTO talent.vorssee_team_reward_config (project_type, platform, task_form,
       content_form, reward_reason, point, money)
     VALUES (2, 1, 4, 777, 0, 5, 10)"

# Each guarded request needs its own URI, or the one-second duplicate guard refuses it.
# wrk's threads start from the same random seed: each gets its own number.
unique_script() {
  cat > "$STACK/$1" <<LUA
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
    {["Token"] = "$2", ["Cookie"] = "session=$3"})
end
done = function(summary, latency, requests)
  io.write(string.format("BENCH %d %.3f %.3f\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA
}
unique_script unique.lua "$TOKEN" "$SESSION"
unique_script heavy.lua "$HEAVY_TOKEN" "$HEAVY_SESSION"
# The writing routes count the answers that are not a success (code 0) and
# how many of each code, printed with the figures ("851(-18=851)").
FAILS_LUA='
fails = 0
codes = {}
response = function(status, headers, body)
  if not body:find("\"code\":0", 1, true) then
    fails = fails + 1
    local code = body:match("\"code\":(%-?%d+)") or ("http" .. status)
    codes[code] = (codes[code] or 0) + 1
  end
end
done = function(summary, latency, requests)
  local failed, by = 0, {}
  for _, t in ipairs(threads) do
    failed = failed + t:get("fails")
    for code, k in pairs(t:get("codes")) do by[code] = (by[code] or 0) + k end
  end
  local list = {}
  for code, k in pairs(by) do table.insert(list, code .. "=" .. k) end
  table.sort(list)
  io.write(string.format("BENCH %d %.3f %.3f %d%s\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, failed,
    #list > 0 and "(" .. table.concat(list, ",") .. ")" or ""))
end'
cat > "$STACK/plain.lua" <<LUA
done = function(summary, latency, requests)
  io.write(string.format("BENCH %d %.3f %.3f\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA

# The writing routes vary the caller and the body per request.
write_script() {
  local file="$1" body_fn="$2"
  cat > "$STACK/$file" <<LUA
local workers = {
$(cat "$STACK/workers.lua")
}
local threads = {}
setup = function(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end
local n = -1
$body_fn
request = function()
  n = n + 1
  local worker, body = pick(n)
  local w = workers[worker + 1]
  return wrk.format("POST", wrk.path .. "?n=" .. tid .. "-" .. n,
    {["Token"] = w[1], ["Cookie"] = "session=" .. w[2], ["Content-Type"] = "application/json"},
    body)
end
$FAILS_LUA
LUA
}
write_script signup_sec.lua "
local per = $SEC_PER_THREAD
pick = function(n)
  local worker = math.floor(n / per) % $WORKERS
  local selection = 8100000000 + tid * 100000 + n % per
  return worker, string.format(
    '{\"selection_id\":\"%d\",\"address_id\":%d,\"team_id\":\"9%d\"}',
    selection, 900000 + worker, selection)
end"
# The hot project: every seeding sign-up is for the one demo project, each
# request from the next of the hundred talents (the two threads take turns
# over them), so its apply_num row is written by every run at once.
write_script signup.lua "
pick = function(n)
  return (2 * n + tid - 1) % $WORKERS,
    '{\"project_id\":\"3000000101\",\"strategy_id\":1,\"address_id\":0,\"offer\":0}'
end"
# Thread t withdraws incomes j = t, t + 2, ... of each worker in turn.
write_script withdraw.lua "
pick = function(n)
  local worker = n % $WORKERS
  local j = tid + 2 * math.floor(n / $WORKERS)
  local amount = 1 + j % 2 / 2
  return worker, string.format(
    '{\"income_id_list\":\"%d\",\"total_amount\":%.1f,\"real_amount\":%.1f,\"point\":0,\"bank_type\":2}',
    100000000 + 1000 * worker + j, amount, amount)
end"
}

# Requests answered and connections lent to another I/O thread so far, as
# "answered hand-overs": the server logs both on SIGUSR1.
counts() {
  local before
  before=$(grep -c ' hand-overs' "$STACK/server.err" || true)
  kill -USR1 "$SERVER_PID"
  for _ in $(seq 250); do
    [[ $(grep -c ' hand-overs' "$STACK/server.err" || true) -gt $before ]] && break
    sleep 0.01
  done
  grep -o 'http: [0-9]* answered; database: [0-9]* hand-overs' "$STACK/server.err" | tail -n1 |
    awk '{print $2, $5}'
}

# One request of each route first, so the figures are known to be real answers.
sample() {
  local name="$1" path="$2" token="$3" session="$4" sep="?"
  [[ "$path" == *\?* ]] && sep="&"
  printf '%-18s %s\n' "$name" "$(curl -s -H "Token: $token" -H "Cookie: session=$session" \
    "http://127.0.0.1:$HTTP_PORT$path${sep}sample=$RANDOM" | head -c 110)" >> "$STACK/samples.txt"
}
selected() { [[ -z "${BENCH_ONLY:-}" || ",$BENCH_ONLY," == *",$1,"* ]]; }
run() {
  local name="$1" script="$2" path="$3"
  # BENCH_ONLY=route[,route...] measures only those; BENCH_RECORD=file also
  # records a CPU profile of the server during each (perf record -g, or with
  # BENCH_RECORD_OPTS instead: "--call-graph dwarf" sees through this build's
  # frames, which keep no frame pointer).
  selected "$name" || return 0
  local rec_pid=""
  if [[ -n "${BENCH_RECORD:-}" ]]; then
    perf record ${BENCH_RECORD_OPTS:--g} -o "$BENCH_RECORD" -p "$SERVER_PID" -- sleep "$DURATION" > /dev/null 2>&1 &
    rec_pid=$!
  fi
  if [[ "$script" == heavy.lua ]]; then
    sample "$name" "$path" "$HEAVY_TOKEN" "$HEAVY_SESSION"
  elif [[ "$script" != signup*.lua && "$script" != withdraw.lua ]]; then
    sample "$name" "$path" "$TOKEN" "$SESSION"
  fi
  local seconds="${4:-$DURATION}"
  # The system calls are counted after the measured window, for a few seconds
  # more of the same load: a tracer on the server alone would add its cost
  # to the server's CPU and not to MariaDB's or Redis's.
  local traced=0
  [[ "$(type -t perf)" == file ]] && traced="${BENCH_SYSCALL_SECONDS:-2}"
  local s0 m0 r0 q0 c0 a0 h0 perf_out="$STACK/perf.$name" wrk_out="$STACK/wrk.$name"
  rm -f "$perf_out" "$STACK/traced.$name"
  q0=$(statements); c0=$(redis_cmds)
  s0=$(cpu_ticks ${SERVER_PIDS:-$SERVER_PID}); m0=$(cpu_ticks $MYSQL_PID); r0=$(cpu_ticks $REDIS_PID)
  read -r a0 h0 <<< "$(counts)"
  # With the system calls counted, the load goes on past the window; without,
  # the window is wrk's run and the counters are read once it is over.
  wrk -t2 -c"$CONNECTIONS" -d"$((traced > 0 ? seconds + traced + 1 : seconds))s" \
    -s "$STACK/$script" "http://127.0.0.1:$HTTP_PORT$path" > "$wrk_out" &
  local wrk_pid=$!
  if ((traced > 0)); then sleep "$seconds"; else wait "$wrk_pid" || true; fi
  local s1 m1 r1 q1 c1 a1 h1
  q1=$(statements); c1=$(redis_cmds)
  s1=$(cpu_ticks ${SERVER_PIDS:-$SERVER_PID}); m1=$(cpu_ticks $MYSQL_PID); r1=$(cpu_ticks $REDIS_PID)
  read -r a1 h1 <<< "$(counts)"
  if ((traced > 0)); then
    # The requests answered are taken inside perf's own command, so they
    # cover the window its counters ran.
    export -f counts
    STACK="$STACK" SERVER_PID="$SERVER_PID" perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex \
      -p "$SERVER_PID" -x, -o "$perf_out" -- \
      bash -c "counts > '$STACK/traced.$name'; sleep $traced; counts >> '$STACK/traced.$name'" \
      2>/dev/null || true
    wait "$wrk_pid" || true
  fi
  [[ -n "$rec_pid" ]] && wait "$rec_pid" 2>/dev/null || true
  local out
  out=$(awk '/^BENCH/ {print $2, $3, $4, ($5 == "" ? "-" : $5)}' "$wrk_out")
  local syscalls="n/a" futexes="n/a"
  if [[ -s "$perf_out" ]]; then
    syscalls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$perf_out")
    futexes=$(awk -F, '/syscalls:sys_enter_futex/ {print $1}' "$perf_out")
  fi
  # Rates and costs are per request answered in the measured window (the
  # server's own count); p50, p99 and the refusals are wrk's, over the whole run.
  local n p50 p99 refused
  read -r _ p50 p99 refused <<< "$out"
  n=$((a1 - a0))
  awk -v name="$name" -v n="$n" -v d="$seconds" -v p50="$p50" -v p99="$p99" -v t="$TICKS" \
      -v s=$((s1 - s0)) -v m=$((m1 - m0)) -v r=$((r1 - r0)) -v q=$((q1 - q0)) -v c=$((c1 - c0)) \
      -v h=$((h1 - h0)) -v sc="$syscalls" -v fx="$futexes" -v refused="$refused" \
      -v tn="$(awk 'NR == 1 {a = $1} NR == 2 {print $1 - a}' "$STACK/traced.$name" 2>/dev/null)" -v la="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    us = 1e6 / t;
    scr = (sc == "n/a" || sc == "" || sc ~ /not/ || tn + 0 <= 0) ? "n/a" : sprintf("%.1f", sc / tn);
    fxr = (fx == "n/a" || fx == "" || fx ~ /not/ || tn + 0 <= 0) ? "n/a" : sprintf("%.2f", fx / tn);
    printf "%-20s %9.0f %8.2f %8.2f %9.1f %9.1f %9.1f %9s %7s %6.2f %6.2f %6.2f %6s %6s\n", name,
      n / d, p50, p99, s * us / n, m * us / n, r * us / n, scr, fxr, q / n, h / n, c / n, la,
      refused }' \
    | tee -a "$STACK/results.$PASS"
}
# The driver alone: a bare client (tools/driver_floor.cpp) runs get-talent-info's
# read back to back and nothing else, one blocking thread per connection, with
# as many connections as the server's pool and then as wrk's. Its CPU per
# statement is the least any client of this MariaDB pays on this machine with
# that many statements in flight; beside it, MariaDB's for the same statements.
floor_run() {
  selected driver-floor && [[ -z "${BENCH_TARGET:-}" ]] || return 0
  local talent pool threads out
  talent=$(sql "SELECT id FROM talent.vorsee_talent_info WHERE talent_wx_openid = 'standin-openid-bench'")
  pool=$(sed -n 's/^poolSize = \([0-9]*\).*/\1/p' "$STACK/config-$PASS.toml" | head -n1)
  for threads in ${pool:-8} "$CONNECTIONS"; do
    out=$(TALENT_DB_PASSWORD="$TALENT_DB_PASSWORD" "$BUILD/driver_floor" 127.0.0.1 "$TALENT_MYSQL_PORT" \
      talent talent "$threads" "$DURATION" "$MYSQL_PID" \
      "SELECT * FROM vorsee_talent_info WHERE id = ?" "$talent") || { echo "driver-floor: failed" >&2; return 0; }
    awk -v name="driver-floor-$threads" -v la="$(cut -d' ' -f1 /proc/loadavg)" '{
      printf "%-20s %9.0f %8s %8s %9.1f %9.1f %9.1f %9s %7s %6.2f %6.2f %6.2f %6s %6s\n", name,
        $2 / $3, "-", "-", $4, $5, 0, "n/a", "n/a", 1, 0, 0, la, "-" }' <<< "$out" \
      | tee -a "$STACK/results.$PASS"
  done
}
reset_db() { "$ROOT/scripts/stack.sh" reset-db bench --demo > /dev/null; }
# One pass over every route on fresh data, with the metrics and the access
# log on or off.
measure_pass() {
  PASS="$1"
  reset_db
  start_server "$PASS"
  prepare
  : > "$STACK/results.$PASS"
  : > "$STACK/samples.txt"
  echo "== metrics and access log $PASS"
  printf '%-20s %9s %8s %8s %9s %9s %9s %9s %7s %6s %6s %6s %6s %6s\n' route req/s p50ms p99ms \
    svc_us/r db_us/r redis_us/r sysc/r futex/r sql/r ho/r redis/r load1 refused
  run ping plain.lua /ping
  run get-info-tables plain.lua /vorsee/c/g/get-info-tables
  run get-talent-info unique.lua /vorsee/c/t/g/get-talent-info
  run get-my-info-num unique.lua /vorsee/c/t/g/get-my-info-num
  run get-task-brief-list unique.lua /vorsee/c/t/g/get-task-brief-list
  run get-project-list plain.lua "/vorsee/c/g/get-project-list?idx=3&cnt=10"
  run get-selection-list plain.lua "/vorsee/c/g/get-selection-list?idx=3&cnt=10"
  run get-exe-sec-task-list unique.lua "/vorsee/c/t/g/get-exe-sec-task-list?taskStage=4"
  run sign-up-task signup.lua /vorsee/c/t/p/sign-up-task
  run sign-up-sec-task signup_sec.lua /vorsee/c/t/p/sign-up-sec-task
  # At most ten thousand withdrawal ids a day exist and each worker has
  # $WITHDRAW_INCOMES incomes (see the workers above): a short run keeps the
  # draws from colliding often and the incomes from running out at a few
  # thousand withdrawals a second.
  run withdraw withdraw.lua /vorsee/c/t/p/withdraw "${BENCH_WITHDRAW_SECONDS:-3}"
  run get-task-detail unique.lua "/vorsee/c/t/g/get-task-detail?task_id=6000000001"
  floor_run

  # The heavy talent's lists, with the resident memory sampled meanwhile, then
  # 10 s of light reads before it is read again. Skipped as a whole when
  # BENCH_ONLY names neither: a sampler killed as soon as it is forked may still
  # run this script's exit trap, which stops the stack.
  if selected task-list-3000 || selected sec-list-3000; then
    local before peak after sampler
    before=$(rss_kb)
    (trap - EXIT; while :; do rss_kb; sleep 0.2; done) > "$STACK/rss.$PASS" 2> /dev/null &
    sampler=$!
    run task-list-3000 heavy.lua /vorsee/c/t/g/get-task-brief-list
    run sec-list-3000 heavy.lua "/vorsee/c/api/t/secTask/list?task_stage=1"
    kill "$sampler" 2> /dev/null || true
    wait "$sampler" 2> /dev/null || true
    peak=$(sort -n "$STACK/rss.$PASS" | tail -n1)
    for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:$HTTP_PORT/ping; sleep 0.2; done
    after=$(rss_kb)
    awk -v b="$before" -v p="$peak" -v a="$after" 'BEGIN {
      printf "server RSS MB: before the heavy lists %.1f, peak %.1f, after 10 s of light reads %.1f\n",
        b / 1024, p / 1024, a / 1024 }'
  fi
  echo "== one answer of each route"
  cat "$STACK/samples.txt"
  echo "== server memory"
  grep -E 'VmHWM|VmRSS|Threads' "/proc/$SERVER_PID/status"
  stop_server
}

# shellcheck source=scripts/bench-cluster.sh
[[ -z "${BENCH_TARGET:-}" ]] || source "$BENCH_TARGET"
for pass in "${PASSES[@]}"; do measure_pass "$pass"; done
if ((${#PASSES[@]} == 2)); then
  echo "== metrics and access log on against off (service CPU per request)"
  printf '%-20s %9s %9s %10s %10s %8s %8s %8s\n' route on_req/s off_req/s on_svc_us off_svc_us \
    svc_on/off on_p99 off_p99
  awk 'NR == FNR { off[$1] = $0; next }
       ($1 in off) { split(off[$1], o, " ");
         printf "%-20s %9s %9s %10s %10s %+7.1f%% %8s %8s\n", $1, $2, o[2], $5, o[5],
           (o[5] > 0 ? ($5 / o[5] - 1) * 100 : 0), $4, o[4] }' \
    "$STACK/results.off" "$STACK/results.on"
fi
