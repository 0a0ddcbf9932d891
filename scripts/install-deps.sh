#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  g++ clang lld libclang-rt-14-dev cmake ninja-build pkg-config make
  # libraries
  libboost1.81-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # real peers and test tools
  ffmpeg nginx-light libnginx-mod-rtmp rtmpdump stunnel4 curl procps psmisc
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  xvfb xauth dbus-x11 chromium
  # relay TLS tests make their certificate authority with the openssl command
  openssl ca-certificates
  # the Windows smoke test picks a free loopback port with python3
  python3
  # `make windows`: the mingw-w64 cross toolchain (posix threads) and wine to run its tests
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64
  # scripts/fresh-root-test.sh builds a clean Debian root
  debootstrap
)
# Node.js may come from elsewhere with its own npm; Debian's only when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Browser-test driver: npm packages pinned in tests/web/package-lock.json.
if [ -f "$(dirname "$0")/../tests/web/package.json" ]; then
  web_dir="$(cd "$(dirname "$0")/../tests/web" && pwd)"
  # Installed anew when missing or when the lock pins another version.
  pinned=$(cd "$web_dir" && node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
  installed=$(cd "$web_dir" && node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
  if [ "$pinned" != "$installed" ]; then
    (cd "$web_dir" && npm ci --no-audit --no-fund --silent)
  fi
fi
