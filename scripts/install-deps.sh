#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build and test the server.
# Fast no-op when everything is already installed, so CI can run it each time.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost-dev libmariadb-dev libhiredis-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev libgtest-dev libjemalloc-dev
  mariadb-server mariadb-client redis-server redis-tools
  # the local cluster (scripts/cluster.sh): Galera with rsync state transfers
  # (which want ss from iproute2), Sentinel and HAProxy
  galera-4 rsync iproute2 redis-sentinel haproxy
  curl python3 ca-certificates ccache
  nodejs
  # the browser test of the try-it page drives Debian's Chromium (no browser
  # download); the font shows the Chinese texts of its screenshot
  chromium fonts-wqy-microhei
  # promtool (checks a real metrics scrape) comes only with the Prometheus
  # server package in Debian; the server itself is not started by the tests.
  prometheus
)
# npm comes with some builds of nodejs (NodeSource) and is its own package in
# Debian's; systemd-analyze (the unit check) is in systemd, absent from slim
# images. Ask for each only when its command is missing.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi
if ! command -v systemd-analyze >/dev/null 2>&1; then PACKAGES+=(systemd); fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  state="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  if [[ "$state" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

SUDO=()
if [[ "$(id -u)" != "0" ]]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# Refresh the package lists only when they are absent or do not know a
# missing package; a stale list is also caught by the retry below.
needs_update=0
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  needs_update=1
else
  for pkg in "${missing[@]}"; do
    candidate="$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2}')"
    if [[ -z "$candidate" || "$candidate" == "(none)" ]]; then
      needs_update=1
      break
    fi
  done
fi
if ((needs_update)); then
  "${SUDO[@]}" apt-get update
fi

install() {
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
if ! install; then
  echo "install-deps: install failed; refreshing package lists and retrying" >&2
  "${SUDO[@]}" apt-get update
  install
fi
