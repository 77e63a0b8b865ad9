#!/usr/bin/env bash
# Installs every system package the build, the tests, the benchmarks and the demo need.
# Non-interactive and idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev clang-format binutils
  # OBS (libobs 29, frontend API, the GUI and its stock plug-ins)
  obs-studio libobs-dev obs-plugins
  # Qt 5 (Debian's OBS GUI) and Qt 6 (OBS 30+)
  qtbase5-dev qt6-base-dev libgl-dev libegl-dev libglx-dev libvulkan-dev
  # FFmpeg
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev
  # Opus itself: in-band FEC and loss concealment of received sound (FFmpeg's decoder has neither)
  libopus-dev
  # WebRTC library
  libnice-dev libssl-dev libsrtp2-dev libglib2.0-dev
  # web service
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libsodium-dev
  # the shared store and relay of several service instances (their tests start real servers)
  libpq-dev postgresql redis-server libhiredis-dev
  # tests: GoogleTest, headless X, real peers, TURN, namespaces
  googletest libgtest-dev libgmock-dev xvfb xauth x11-utils iproute2 util-linux
  coturn python3 python3-aiortc python3-av chromium
  curl ca-certificates openssl procps psmisc
  # two real OBS windows driven as a user would: clips, keyboard and mouse, accessibility, screenshots,
  # obs-websocket client, sound capture
  ffmpeg xdotool imagemagick python3-websocket python3-pil python3-pyatspi at-spi2-core dbus
  pulseaudio pulseaudio-utils
  # Debian packages of the plug-in and the service: build, check, verify the systemd unit
  dpkg-dev file lintian systemd
  # the Debian 13 root (OBS 30, Qt 6) the plug-in is also built and tested in
  mmdebstrap
)

# Node.js drives Chromium through playwright-core; a machine that already has node and npm
# (they may come from another source than Debian) keeps them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# coturn, PostgreSQL and Redis are started by the tests themselves, never as system services.
if command -v systemctl >/dev/null 2>&1; then
  for unit in coturn postgresql redis-server; do systemctl disable --now "$unit" >/dev/null 2>&1 || true; done
fi

# Chromium is driven by playwright-core (no browser download).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/rtc/tests/peers/package.json" ] && [ ! -d "$here/rtc/tests/peers/node_modules/playwright-core" ]; then
  (cd "$here/rtc/tests/peers" && npm install --no-audit --no-fund --silent)
fi
echo "install-deps: all packages present"
