#!/usr/bin/env bash
# Runs `make test` (or another command) on a clean clone inside a new minimal
# Debian 12 root, the way a fresh machine sees the project: only what the
# project's own scripts install is there.
#
#   scripts/fresh-root-test.sh [ROOT_DIR] [COMMAND...]     (as root)
#
# e.g. `scripts/fresh-root-test.sh /var/tmp/tf make test JOBS=4` on a shared machine
# (make test builds with one job per core otherwise).
#
# ROOT_DIR (default /var/tmp/tarvolin-fresh-root, outside the checkout) is made
# anew with debootstrap on every run; a root left by an earlier run is removed
# first. The clone is taken from the checkout's committed HEAD. Inside the root
# `apt-get install -y make git` runs first, then the command with chroot
# (/proc, /sys and /dev bound from this machine). The root gets this machine's
# Debian mirror, DNS and certificate settings, so the package registries are
# reached as they are here; nothing else of this machine is copied in.
# Everything is logged to ROOT_DIR.log; the end prints each test stage's result.
#
# The command shares this machine's network: `make test` uses the fixed ports
# 3000 and 1935, which must be free here while it runs.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "fresh-root: run as root (debootstrap, mount and chroot need it)" >&2; exit 1; }
checkout=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
root=${1:-/var/tmp/tarvolin-fresh-root}
shift || true
cmd=${*:-make test}
root=$(realpath -m "$root")
case "$root/" in
  "$checkout"/*) echo "fresh-root: $root lies inside the checkout" >&2; exit 1 ;;
  /|/usr/|/var/|/var/tmp/|/tmp/|/home/|/root/) echo "fresh-root: refusing $root as the root folder" >&2; exit 1 ;;
esac
marker="$root/.tarvolin-fresh-root"
log="$root.log"

mounted_under_root() { awk -v r="$root/" 'index($2 "/", r) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; }

if [ -e "$root" ]; then
  [ -f "$marker" ] || { echo "fresh-root: $root exists and was not made by this script" >&2; exit 1; }
  if mounted_under_root; then echo "fresh-root: something is still mounted under $root" >&2; exit 1; fi
  rm -rf --one-file-system "$root"
fi

exec > >(tee "$log") 2>&1
start=$(date +%s)
echo "fresh-root: $(date -u '+%F %T') UTC, root $root, log $log"

command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }

# The Debian mirrors this machine already uses, read from its own apt configuration.
sources=$(grep -rhoE '^(URIs:|deb) *[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null | awk '{print $2}' || true)
mirror=$(grep -m1 -E '/debian/?$' <<<"$sources" || true)
security=$(grep -m1 -E '/debian-security/?$' <<<"$sources" || true)
[ -n "$mirror" ] || { echo "fresh-root: no Debian mirror found in this machine's apt sources" >&2; exit 1; }

echo "fresh-root: debootstrap bookworm from $mirror"
mkdir -p "$root"
touch "$marker"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log"; exit 1; }
# As an installed Debian 12 has them: the point-release updates and the security archive.
{
  echo "deb $mirror bookworm main"
  echo "deb $mirror bookworm-updates main"
  [ -z "$security" ] || echo "deb $security bookworm-security main"
} >"$root/etc/apt/sources.list"

mounts=()
cleanup() { for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}" 2>/dev/null || true; done; }
trap cleanup EXIT
for d in proc sys dev dev/pts dev/shm; do
  mkdir -p "$root/$d"
  mount --bind "/$d" "$root/$d"
  mounts+=("$root/$d")
done

cp /etc/resolv.conf "$root/etc/resolv.conf"
# Certificate settings: the files the environment names, and npm's own configuration.
passed_env=()
for v in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR; do
  f=${!v:-}
  if [ -f "$f" ]; then
    mkdir -p "$root$(dirname "$f")" && cp "$f" "$root$f"
  elif [ -d "$f" ]; then
    mkdir -p "$root$f" && cp -rL "$f/." "$root$f/"
  else
    continue
  fi
  passed_env+=("$v=$f")
done
[ -f "$HOME/.npmrc" ] && cp "$HOME/.npmrc" "$root/root/.npmrc"

git clone -q "$checkout" "$root/src"
echo "fresh-root: clone of $(git -C "$root/src" log -1 --format='%h %s')"

tests_log="$root.tests.log"
tests_start=$(date +%s)
set +e
# A login-like environment, not this machine's: only the certificate settings pass.
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  TERM="${TERM:-dumb}" LANG=C.UTF-8 CI=true DEBIAN_FRONTEND=noninteractive "${passed_env[@]}" \
  bash -c "set -e
    apt-get update -q >/dev/null
    apt-get install -y -q make git >/dev/null
    cd /src && $cmd" 2>&1 | tee "$tests_log"
rc=${PIPESTATUS[0]}
set -e
end=$(date +%s)

echo "fresh-root: summary"
# Each ctest run: its build folder, its result line and what it skipped.
awk 'function flush() { if (dir != "") printf "  %-22s %s%s\n", dir, result, (skipped ? ", " skipped " skipped" : ""); dir = "" }
     /^Test project /          { flush(); dir = $3; skipped = 0; result = "(no result line)" }
     /tests passed, /          { result = $0 }
     /\(Skipped\)$/            { skipped++ }
     /^smoke: (passed|FAILED)/ { flush(); print "  " $0 }
     END                       { flush() }' "$tests_log"
echo "fresh-root: '$cmd' exited $rc after $((end - tests_start)) s; $((end - start)) s in all"
exit $rc
