#!/usr/bin/env bash
# Installs what is missing, builds (with AddressSanitizer and UBSan) and runs
# every test against a private MariaDB and Redis that it starts and stops.
#
#   scripts/test.sh          the test command (CI runs this)
#   scripts/test.sh --tsan   the same tests built with ThreadSanitizer, on a
#                            stack of their own (ports 20306/20379); slower
#   scripts/test.sh --cluster
#                            the optimised build (build/, or TALENT_SERVER_BIN and
#                            TALENT_STANDIN_BIN) on the local cluster of
#                            scripts/cluster.sh, which it starts and stops: a
#                            short load through HAProxy, then a steady load
#                            through a Galera node stopped and one killed, a
#                            Redis failover and an instance restarted, and two
#                            races through both instances; the rows on every
#                            Galera node are checked against the answers; then
#                            the writer node frozen under load
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/install-deps.sh"

cluster_tests() {
  if [[ -z "${TALENT_SERVER_BIN:-}" || -z "${TALENT_STANDIN_BIN:-}" ]]; then
    cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$ROOT/build" --parallel "$(nproc)" --target talent_server wechat_standin
  fi
  # Stopping at the end must not take down a cluster someone else started.
  local status
  status="$("$ROOT/scripts/cluster.sh" status || true)"
  if grep -qv ': not \(running\|serving\)$' <<<"$status"; then
    echo "$status" >&2
    echo "a cluster of this checkout is running: stop it first (scripts/cluster.sh stop)" >&2
    return 1
  fi
  trap '"$ROOT/scripts/cluster.sh" stop' EXIT
  echo "== local cluster"
  "$ROOT/scripts/cluster.sh" start
  "$ROOT/scripts/cluster.sh" reset-db
  eval "$("$ROOT/scripts/cluster.sh" env)"
  export TALENT_CLUSTER_URL TALENT_CLUSTER_INSTANCE_PORTS
  echo "== cluster smoke load"
  python3 "$ROOT/tests/cluster/smoke.py"
  echo "== cluster failover under load"
  python3 "$ROOT/tests/cluster/failover.py"
  echo "== one writer node, read-your-writes across instances, a frozen writer"
  python3 "$ROOT/tests/cluster/writer.py"
}
if [[ "${1:-}" == "--cluster" ]]; then
  cluster_tests
  exit
fi

STACK=test
if [[ "${1:-}" == "--tsan" ]]; then
  BUILD="$ROOT/build-tsan"
  STACK=tsan
  export TALENT_MYSQL_PORT=20306 TALENT_REDIS_PORT=20379
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALENT_TSAN=ON
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
else
  BUILD="$ROOT/build-test"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALENT_SANITIZE=ON -DTALENT_WERROR=ON
fi
cmake --build "$BUILD" --parallel "$(nproc)"

echo "== access objects match the schema"
python3 "$ROOT/tools/gen_dao.py" --check

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== unit tests"
"$BUILD/unit_tests"

echo "== API description tools (tools/node, pinned by package-lock.json)"
NODE_TOOLS="$ROOT/tools/node"
if ! (cd "$NODE_TOOLS" && npm ls --depth=0 >/dev/null 2>&1); then
  (cd "$NODE_TOOLS" && npm ci --no-audit --no-fund)
fi

echo "== API description lint"
LINT_LOG="$(mktemp)"
if ! REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
    "$NODE_TOOLS/node_modules/.bin/redocly" lint "$ROOT/api/openapi.yaml" \
    --config "$ROOT/api/redocly.yaml" --format=summary >"$LINT_LOG" 2>&1 ||
    grep -Eq '^(warning|error) ' "$LINT_LOG"; then
  grep -v '[║╔╚]' "$LINT_LOG"
  echo "API description lint failed" >&2
  exit 1
fi
rm -f "$LINT_LOG"
echo "api/openapi.yaml: no errors, no warnings"

echo "== install target and systemd unit"
INSTALL_DIR="$(mktemp -d)"
cmake --install "$BUILD" --prefix "$INSTALL_DIR" >/dev/null
for f in bin/talent_server share/talent-server/config.example.toml \
         share/talent-server/openapi.yaml lib/systemd/system/talent-server.service; do
  [[ -e "$INSTALL_DIR/$f" ]] || { echo "install misses $f" >&2; exit 1; }
done
# verify also checks that ExecStart names an executable: the installed one.
systemd-analyze verify "$INSTALL_DIR/lib/systemd/system/talent-server.service"
rm -rf "$INSTALL_DIR"
# systemd must wait out the graceful stop before it kills the process.
STOP_S="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$ROOT/deploy/talent-server.service")"
GRACE_MS="$(sed -n 's/^shutdownTimeoutMs = \([0-9]*\).*/\1/p' "$ROOT/config.example.toml")"
DELAY_MS="$(sed -n 's/^stopDelayMs = \([0-9]*\).*/\1/p' "$ROOT/config.example.toml")"
if [[ -z "$STOP_S" || -z "$GRACE_MS" || -z "$DELAY_MS" ]] ||
    ((STOP_S * 1000 < DELAY_MS + GRACE_MS + 2000)); then
  echo "TimeoutStopSec ($STOP_S s) must exceed stopDelayMs ($DELAY_MS ms) + shutdownTimeoutMs" \
       "($GRACE_MS ms) by 2 s or more" >&2
  exit 1
fi
echo "talent-server.service: verified"

echo "== private MariaDB and Redis"
"$ROOT/scripts/stack.sh" start "$STACK"
trap '"$ROOT/scripts/stack.sh" stop "$STACK"' EXIT
"$ROOT/scripts/stack.sh" reset-db "$STACK" --demo
eval "$("$ROOT/scripts/stack.sh" env "$STACK")"
export TALENT_MYSQL_PORT TALENT_REDIS_PORT TALENT_DB_PASSWORD
export TALENT_TEST_RESTART_MYSQL_CMD="$ROOT/scripts/stack.sh restart-mysql $STACK"
export TALENT_TEST_PAUSE_MYSQL_CMD="$ROOT/scripts/stack.sh pause-mysql $STACK"
export TALENT_TEST_RESUME_MYSQL_CMD="$ROOT/scripts/stack.sh resume-mysql $STACK"
export TALENT_TEST_STOP_REDIS_CMD="$ROOT/scripts/stack.sh stop-redis $STACK"
export TALENT_TEST_START_REDIS_CMD="$ROOT/scripts/stack.sh start-redis $STACK"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1

echo "== integration tests"
# The cases that stop, restart or freeze shared servers run last, on their own.
"$BUILD/integration_tests" --gtest_filter='-*Restart*:*RedisDown*:*Paused*'
"$BUILD/integration_tests" --gtest_filter='*Restart*:*RedisDown*:*Paused*'
echo "== all tests passed"
