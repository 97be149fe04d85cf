#!/usr/bin/env bash
# Load test against the real stack: the optimised build of the server (shared
# with run.sh), a private MariaDB and Redis ("bench" stack on ports
# 43306/46379) and the WeChat stand-in, driven by wrk from a second process.
# Prints wrk's reports and the server's peak memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/install-deps.sh"
command -v wrk >/dev/null || { apt-get install -y --no-install-recommends wrk; }

BUILD="$ROOT/build"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" --target talent_server wechat_standin

export TALENT_MYSQL_PORT=43306 TALENT_REDIS_PORT=46379
"$ROOT/scripts/stack.sh" start bench
trap '"$ROOT/scripts/stack.sh" stop bench; kill $STANDIN_PID $SERVER_PID 2>/dev/null || true' EXIT
"$ROOT/scripts/stack.sh" reset-db bench --demo
eval "$("$ROOT/scripts/stack.sh" env bench)"

"$BUILD/wechat_standin" --port 48080 > /dev/null 2>&1 &
STANDIN_PID=$!
CONFIG="$ROOT/.stack/bench/config.toml"
sed -e "s|^address = \"127.0.0.1:8199\".*|address = \"127.0.0.1:48199\"|" \
    -e "s|^port = 3306|port = $TALENT_MYSQL_PORT|" \
    -e "s|^pass = \"CHANGE-ME\"|pass = \"$TALENT_DB_PASSWORD\"|" \
    -e "s|^address = \"127.0.0.1:6379\"|address = \"127.0.0.1:$TALENT_REDIS_PORT\"|" \
    -e "s|^apiBaseUrl = .*|apiBaseUrl = \"http://127.0.0.1:48080\"|" \
    "$ROOT/config.example.toml" > "$CONFIG"
"$BUILD/talent_server" --config "$CONFIG" > /dev/null 2> "$ROOT/.stack/bench/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:48199/ping && break; sleep 0.1; done

LOGIN=$(curl -s -c "$ROOT/.stack/bench/cookies" -H 'Content-Type: application/json' \
  -d '{"code":"bench","nickname":"b","avatar":"a","gender":1}' http://127.0.0.1:48199/vorsee/c/p/login)
TOKEN=$(echo "$LOGIN" | sed -E 's/.*"token":"([0-9a-f]{32})".*/\1/')
SESSION=$(awk '$6=="session"{print $7}' "$ROOT/.stack/bench/cookies")

# Each guarded request needs its own URI, or the one-second duplicate guard refuses it.
cat > "$ROOT/.stack/bench/unique.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", wrk.path .. "?n=" .. n .. "-" .. math.random(1e9),
    {["Token"] = "$TOKEN", ["Cookie"] = "session=$SESSION"})
end
LUA

run() { echo "== $1"; shift; wrk "$@"; }
run "/ping (no database)" -t2 -c32 -d10s --latency http://127.0.0.1:48199/ping
run "get-info-tables (8 reads)" -t2 -c32 -d10s --latency http://127.0.0.1:48199/vorsee/c/g/get-info-tables
run "get-talent-info (guards + session + 1 read)" -t2 -c32 -d10s --latency \
  -s "$ROOT/.stack/bench/unique.lua" http://127.0.0.1:48199/vorsee/c/t/g/get-talent-info
run "get-my-info-num (guards + session + counts)" -t2 -c32 -d10s --latency \
  -s "$ROOT/.stack/bench/unique.lua" http://127.0.0.1:48199/vorsee/c/t/g/get-my-info-num
echo "== server memory"
grep -E 'VmHWM|VmRSS|Threads' "/proc/$SERVER_PID/status"
