#!/usr/bin/env bash
# Starts the real OBS Studio GUI under a private Xvfb with a fresh HOME that holds only the plug-in
# installed from a build tree, waits for OBS to come up, closes it the way a window manager would,
# and checks OBS's log for the plug-in's load line.
# Usage: run-obs-gui.sh <build-dir> <xclose-program>
set -euo pipefail

# The version is the one project() in the top CMakeLists.txt gives.
version=$(sed -n 's/^project(korvan-duetcast VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
load_line="[Korvan Duetcast] loaded version ${version:?no version in CMakeLists.txt}; bounded 20 Mbps quality profile ready"

if [ "${1:-}" = "--inner" ]; then
  # Inside the private X server: run OBS, wait, close it cleanly.
  home=$2 xclose=$3
  export HOME=$home
  obs >"$home/obs-stdout.log" 2>&1 &
  obs_pid=$!
  up=""
  for _ in $(seq 1 600); do
    sleep 0.1
    kill -0 "$obs_pid" 2>/dev/null || { echo "obs exited early"; break; }
    log=$(ls -t "$home"/.config/obs-studio/logs/*.txt 2>/dev/null | head -1 || true)
    if [ -n "$log" ] && grep -q "Startup complete" "$log"; then up=1; break; fi
  done
  [ -n "$up" ] && echo "obs is up"
  sleep 1
  "$xclose" "Auto-Configuration" >/dev/null 2>&1 || true
  "$xclose" "OBS " || true
  for _ in $(seq 1 150); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$obs_pid" 2>/dev/null; then echo "obs still running 15 s after close; terminating"; kill -TERM "$obs_pid"; sleep 3; fi
  if kill -0 "$obs_pid" 2>/dev/null; then kill -KILL "$obs_pid"; fi
  wait "$obs_pid" || true
  exit 0
fi

build=$(cd "${1:?build folder}" && pwd)
xclose=${2:?xclose program}
home=$(mktemp -d "${TMPDIR:-/tmp}/duetcast-obs-home.XXXXXX")
trap 'rm -rf "$home"' EXIT

plugins="$home/.config/obs-studio/plugins"
cmake --install "$build" --component korvan-duetcast --prefix "$plugins" >/dev/null
mkdir -p "$home/.config/obs-studio"
printf '[General]\nFirstRun=true\n' >"$home/.config/obs-studio/global.ini"

xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" --inner "$home" "$xclose"

log=$(ls -t "$home"/.config/obs-studio/logs/*.txt 2>/dev/null | head -1 || true)
if [ -z "$log" ]; then
  echo "FAIL: OBS wrote no log"; cat "$home/obs-stdout.log" 2>/dev/null || true; exit 1
fi
grep -nE "korvan|Korvan|Qt Version|Startup complete|Shutting down|Freeing OBS context" "$log" || true
if grep -qF "$load_line" "$log"; then
  echo "PASS: OBS loaded the plug-in from $plugins"
else
  echo "FAIL: no load line in $log"; exit 1
fi
