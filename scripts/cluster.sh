#!/usr/bin/env bash
# The local cluster of this checkout (three Galera nodes, Redis with Sentinels,
# the WeChat stand-in, two service instances and HAProxy), on loopback only.
# The program is scripts/local/cluster.py; run this script alone for its verbs
# and settings.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/local/cluster.py" "$@"
