#!/usr/bin/env bash
# Installs what is missing, builds, starts a private MariaDB and Redis (data in
# .stack/dev, loopback only), loads schema, reference tables and demo data on
# first start, starts the local WeChat stand-in and runs the service in the
# foreground. Ctrl-C stops the service and the stand-in; the private stack
# keeps running (scripts/stack.sh stop dev stops it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/install-deps.sh"

BUILD="$ROOT/build"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" --parallel "$(nproc)" --target talent_server wechat_standin

"$ROOT/scripts/stack.sh" start dev
eval "$("$ROOT/scripts/stack.sh" env dev)"
if ! "$ROOT/scripts/stack.sh" has-schema dev; then
  "$ROOT/scripts/stack.sh" reset-db dev --demo
fi

STANDIN_PORT="${TALENT_STANDIN_PORT:-18080}"
SERVER_PORT="${TALENT_PORT:-8199}"
ADMIN_PORT="${TALENT_ADMIN_PORT:-8299}"
"$BUILD/wechat_standin" --port "$STANDIN_PORT" > "$ROOT/.stack/dev/standin.log" 2>&1 &
STANDIN_PID=$!
trap 'kill "$STANDIN_PID" 2>/dev/null || true' EXIT

CONFIG="$ROOT/.stack/dev/config.toml"
sed -e "s|^address = \"127.0.0.1:8199\".*|address = \"127.0.0.1:$SERVER_PORT\"|" \
    -e "s|^port = 3306|port = $TALENT_MYSQL_PORT|" \
    -e "s|^pass = \"CHANGE-ME\"|pass = \"$TALENT_DB_PASSWORD\"|" \
    -e "s|^address = \"127.0.0.1:6379\"|address = \"127.0.0.1:$TALENT_REDIS_PORT\"|" \
    -e "s|^apiBaseUrl = .*|apiBaseUrl = \"http://127.0.0.1:$STANDIN_PORT\"|" \
    -e "s|^payBaseUrl = .*|payBaseUrl = \"http://127.0.0.1:$STANDIN_PORT\"|" \
    -e "s|^appsecret = \"CHANGE-ME\"|appsecret = \"local-standin-secret\"|" \
    -e "s|^accessLog = .*|accessLog = \"$ROOT/.stack/dev/access.log\"|" \
    -e "s|^address = \"127.0.0.1:8299\".*|address = \"127.0.0.1:$ADMIN_PORT\"|" \
    -e "s|^openapi = .*|openapi = \"$ROOT/api/openapi.yaml\"|" \
    -e "s|^tryIt = .*|tryIt = \"$ROOT/web/try-it.html\"|" \
    "$ROOT/config.example.toml" > "$CONFIG"

"$BUILD/talent_server" --check-config "$CONFIG" >/dev/null

cat <<BANNER
================================================================================
 Service:   http://127.0.0.1:$SERVER_PORT   (try: curl http://127.0.0.1:$SERVER_PORT/ping)
 Stand-in:  WeChat calls go to the LOCAL STAND-IN at http://127.0.0.1:$STANDIN_PORT,
            not to WeChat; any login code works (openid standin-openid-<code>).
 Admin:     http://127.0.0.1:$ADMIN_PORT/metrics, /openapi.yaml, /try-it (loopback only)
 Health:    http://127.0.0.1:$SERVER_PORT/healthz and /readyz
 Logs:      the service's below (traces on stdout, the standard log on stderr);
            access log (JSON lines) $ROOT/.stack/dev/access.log;
            stand-in $ROOT/.stack/dev/standin.log; MariaDB and Redis
            $ROOT/.stack/dev/mysqld.log and redis.log
 Config:    $CONFIG    API: $ROOT/api/openapi.yaml
 Stop:      Ctrl-C (the private stack keeps running: scripts/stack.sh stop dev)
================================================================================
BANNER

"$BUILD/talent_server" --config "$CONFIG"
