# Helpers shared by scripts/stack.sh and scripts/cluster.sh (sourced, not run).
# The sourcing script sets DIE_PREFIX (its name in error lines).
# shellcheck shell=bash

die() {
  echo "${DIE_PREFIX:-script}: $*" >&2
  exit 1
}

# The path of a tool, from PATH or the sbin folders a non-login root shell may lack.
find_tool() {
  local name="$1" dir
  if command -v "$name" >/dev/null 2>&1; then
    command -v "$name"
    return
  fi
  for dir in /usr/sbin /usr/local/sbin /usr/bin; do
    if [[ -x "$dir/$name" ]]; then
      echo "$dir/$name"
      return
    fi
  done
  die "$name not found (run scripts/install-deps.sh)"
}

# The database user's password: TALENT_DB_PASSWORD, or one generated once into
# DIR/db_password (readable by the owner only).
db_password_in() {
  local dir="$1"
  if [[ -n "${TALENT_DB_PASSWORD:-}" ]]; then
    printf '%s' "$TALENT_DB_PASSWORD"
    return
  fi
  local file="$dir/db_password"
  if [[ ! -s "$file" ]]; then
    mkdir -p "$dir"
    local pw
    pw="$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
    (umask 077 && printf '%s\n' "${pw:0:32}" >"$file")
  fi
  head -n 1 "$file"
}

# Quotes a value as an SQL string literal.
sql_quote() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\'/\'\'}"
  printf "'%s'" "$s"
}
