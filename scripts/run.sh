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
    "$ROOT/config.example.toml" > "$CONFIG"

cat <<BANNER
================================================================================
 LOCAL RUN: WeChat calls go to the LOCAL STAND-IN at http://127.0.0.1:$STANDIN_PORT
 (not to WeChat). Any login code works: openid = standin-openid-<code>.
 Service: http://127.0.0.1:$SERVER_PORT   (config: $CONFIG)
 Try:
   curl -s -c /tmp/talent.cookies -H 'Content-Type: application/json' \\
     -d '{"code":"demo","nickname":"me","avatar":"https://a/b.png","gender":1}' \\
     http://127.0.0.1:$SERVER_PORT/vorsee/c/p/login
   curl -s -b /tmp/talent.cookies -H "Token: <token from the answer>" \\
     http://127.0.0.1:$SERVER_PORT/vorsee/c/t/g/is-login
================================================================================
BANNER

"$BUILD/talent_server" --config "$CONFIG"
