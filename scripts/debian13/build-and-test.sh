#!/usr/bin/env bash
# Inside the Debian 13 root (run it through run-in-root.sh): builds the plug-in against libobs 30
# and Qt 6 in its own folder, with a compiler cache, and runs the headless tests of the plug-in's
# parts (module, remote source, sender, session, the dock's two-process link), the real OBS 30 GUI
# loading it and two OBS 30 windows linked through it (scripts/two-obs/), under a private Xvfb in a
# network namespace that has only loopback.
#
# Usage: build-and-test.sh [ctest name regex]
# Environment: DUETCAST_JOBS (build jobs, default 2), DUETCAST_BUILD_PREFIX (default "build": the
# folder is <prefix>-debian13).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${DUETCAST_JOBS:-2}
build=$root/${DUETCAST_BUILD_PREFIX:-build}-debian13
tests=${1:-'^(plugin_module_.*|remote_.*|sender_.*|session_.*|dock_two_processes|obs_gui_loads_module|obs_gui_two_linked_windows|packaging_.*)$'}

if ! grep -q '^VERSION_CODENAME=trixie' /etc/os-release 2>/dev/null; then
  echo "build-and-test: not inside the Debian 13 root (run it through scripts/debian13/run-in-root.sh)" >&2
  exit 1
fi

# Paths relative to the checkout, so that another clone still hits the cache.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  >/dev/null
names=$(ctest --test-dir "$build" -N -R "$tests" --show-only=json-v1 |
  python3 -c 'import json,sys; print(" ".join(t["name"] for t in json.load(sys.stdin)["tests"]))')
if [ -z "$names" ]; then
  echo "build-and-test: no tests match $tests" >&2
  exit 1
fi
# A test that runs a program is named after it; the GUI tests run OBS, the window closer and the
# service, the package's install test the service's REST flow.
all_targets=$(cmake --build "$build" --target help | sed -n 's/^\([^:]*\): .*/\1/p')
targets=(korvan-duetcast duetcast-xclose duetcast-server)
if grep -qw packaging_install <<<"$names"; then targets+=(packaged_service_flow); fi
for name in $names; do
  if grep -qx "$name" <<<"$all_targets"; then targets+=("$name"); fi
done
# The cache's figures are counted for this build only.
ccache --zero-stats >/dev/null 2>&1 || true
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
ccache --show-stats 2>/dev/null | sed -n 's/^ *\(Hits\|Misses\):/ccache \1:/p' | sort -u || true

unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
  xvfb-run -a -s "-screen 0 1280x720x24" \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -R "$tests"
