#!/usr/bin/env bash
# Private MariaDB and Redis for this checkout, one pair per NAME (dev, test...):
# scripts/stack.sh start|stop|status|reset-db|env|has-schema|... NAME. The
# program and its description are in scripts/local/stack.py.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/local/stack.py" "$@"
