#!/usr/bin/env bash
# The main job on a fresh machine: installs the system packages, builds the plug-in and the web
# service in build/, installs the plug-in into OBS's plug-in folder of the current user, runs the
# headless demo (headless libobs loads the module, a remote source decodes a generated H.264 + Opus
# stream, and the decoder status is printed), then starts the Duetcast web service with its
# embedded defaults and a local coturn, prints where it listens and serves until Ctrl-C.
# Arguments go to the demo, e.g. --seconds 10.
# Environment: DUETCAST_JOBS (build jobs, default 2), DUETCAST_BUILD_PREFIX (build folder, "build"),
# DUETCAST_SERVE_SECONDS (stop the service after that many seconds instead of waiting for Ctrl-C).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${DUETCAST_JOBS:-2}
build=$root/${DUETCAST_BUILD_PREFIX:-build}
plugins=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio/plugins

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs" --target korvan-duetcast duetcast-headless-demo duetcast-server
cmake --install "$build" --component korvan-duetcast --prefix "$plugins"
echo "plug-in installed in $plugins/korvan-duetcast"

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
