#!/usr/bin/env bash
# Installs what is missing, builds (with AddressSanitizer and UBSan) and runs
# every test against a private MariaDB and Redis that it starts and stops.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/install-deps.sh"

BUILD="$ROOT/build-test"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALENT_SANITIZE=ON -DTALENT_WERROR=ON
cmake --build "$BUILD" --parallel "$(nproc)"

echo "== access objects match the schema"
python3 "$ROOT/tools/gen_dao.py" --check

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== unit tests"
"$BUILD/unit_tests"

echo "== private MariaDB and Redis"
"$ROOT/scripts/stack.sh" start test
trap '"$ROOT/scripts/stack.sh" stop test' EXIT
"$ROOT/scripts/stack.sh" reset-db test --demo
eval "$("$ROOT/scripts/stack.sh" env test)"
export TALENT_MYSQL_PORT TALENT_REDIS_PORT TALENT_DB_PASSWORD
export TALENT_TEST_RESTART_MYSQL_CMD="$ROOT/scripts/stack.sh restart-mysql test"
export TALENT_TEST_STOP_REDIS_CMD="$ROOT/scripts/stack.sh stop-redis test"
export TALENT_TEST_START_REDIS_CMD="$ROOT/scripts/stack.sh start-redis test"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1

echo "== integration tests"
# The server restart cases stop shared servers: they run last, on their own.
"$BUILD/integration_tests" --gtest_filter='-*Restart*:*RedisDown*'
"$BUILD/integration_tests" --gtest_filter='*Restart*:*RedisDown*'
echo "== all tests passed"
