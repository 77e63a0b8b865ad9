#!/usr/bin/env bash
# The main job on a fresh machine: installs the system packages, builds the plug-in in build/,
# installs it into OBS's plug-in folder of the current user and runs the headless demo (headless
# libobs loads the module, a remote source decodes a generated H.264 + Opus stream, and the
# decoder status is printed). Arguments go to the demo, e.g. --seconds 10.
# Environment: DUETCAST_JOBS (build jobs, default 2), DUETCAST_BUILD_PREFIX (build folder, "build").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${DUETCAST_JOBS:-2}
build=$root/${DUETCAST_BUILD_PREFIX:-build}
plugins=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio/plugins

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs" --target korvan-duetcast duetcast-headless-demo
cmake --install "$build" --component korvan-duetcast --prefix "$plugins"
echo "plug-in installed in $plugins/korvan-duetcast"

xvfb-run -a -s "-screen 0 1280x720x24" "$build/tools/duetcast-headless-demo" "$@"
