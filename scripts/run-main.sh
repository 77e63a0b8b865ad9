#!/usr/bin/env bash
# The main job on a fresh machine: installs the system packages, builds the plug-in and the web
# service in build/, installs the plug-in into OBS's plug-in folder of the current user, then opens
# two real OBS Studio windows, "PC A" and "PC B", each with its own settings folder and a looping
# test clip, and links them through the Korvan Duetcast dock as a person would (over the accessibility bus), against
# the web service and a local coturn: PC A creates a room, PC B joins with its invite code, and
# each window's "Duetcast" source shows the other PC's picture and plays its sound. It prints the
# invite code, the link status once a second and where the screenshots are, until Ctrl-C.
# The windows open on $DISPLAY when there is one, else on a private Xvfb screen.
#
# Usage: run-main.sh [--seconds N]        the two linked OBS windows (stop after N seconds)
#        run-main.sh --mode latency        the same two windows measuring the delay both ways
#        run-main.sh --obs30 [--seconds N]
#                     the same two windows, both OBS 30 on Qt 6, in the Debian 13 root (made first
#                     when missing, see scripts/debian13/; needs root rights); build folder
#                     build-debian13, screenshots in build-debian13/two-obs/screenshots/
#        run-main.sh --headless-demo [--seconds N]
#                     the headless demo instead: headless libobs loads the module, a remote source
#                     decodes a generated H.264 + Opus stream and the decoder status is printed;
#                     then the web service with a local coturn serves until Ctrl-C.
# Environment: DUETCAST_JOBS (build jobs, default 2), DUETCAST_BUILD_PREFIX (build folder, "build"),
# DUETCAST_SERVE_SECONDS (headless demo: stop the service after that many seconds).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${DUETCAST_JOBS:-2}
build=$root/${DUETCAST_BUILD_PREFIX:-build}
plugins=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio/plugins

# The OBS 30 variant is this same job run inside the Debian 13 root, whose packages are already
# there (its own list, scripts/debian13/packages.txt).
if [ "${1:-}" = "--obs30" ]; then
  shift
  DUETCAST_BUILD_PREFIX="${DUETCAST_BUILD_PREFIX:-build}-debian13" \
    exec bash "$root/scripts/debian13/run-in-root.sh" bash scripts/run-main.sh "$@"
fi

headless=""
if [ "${1:-}" = "--headless-demo" ]; then
  headless=1
  shift
fi

[ -n "${DUETCAST_IN_DEBIAN13_ROOT:-}" ] || bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs" --target korvan-duetcast duetcast-server duetcast-xclose \
  ${headless:+duetcast-headless-demo}
cmake --install "$build" --component korvan-duetcast --prefix "$plugins"
echo "plug-in installed in $plugins/korvan-duetcast"

if [ -z "$headless" ]; then
  exec bash "$root/scripts/two-obs/run-two-obs.sh" --mode demo --build "$build" \
    --xclose "$build/tools/duetcast-xclose" "$@"
fi

xvfb-run -a -s "-screen 0 1280x720x24" "$build/tools/duetcast-headless-demo" "$@"

# The service the plug-ins log in to, with a TURN server beside it.
serve=(env DUETCAST_BUILD_DIR="$build/server" bash "$root/server/run-local.sh")
if [ -n "${DUETCAST_SERVE_SECONDS:-}" ]; then
  status=0
  timeout -s TERM "$DUETCAST_SERVE_SECONDS" "${serve[@]}" || status=$?
  # 124: the time ran out and the service stopped as asked.
  [ "$status" -eq 124 ] || exit "$status"
else
  exec "${serve[@]}"
fi
