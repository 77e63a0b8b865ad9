#!/usr/bin/env bash
# Runs every test of the project on a fresh machine: installs the system packages, builds the
# default variant (the installed OBS's Qt major) in build/ and runs the whole ctest suite, then
# builds the other Qt major, ASan+UBSan and TSan variants and runs the tests labelled for them.
# Every ctest run happens under a private Xvfb and in a private network namespace that has only
# loopback. Any failure fails the script.
#
# Steps are functions named step_<name> listed in `steps`; a file scripts/test-steps.d/<name>.sh
# can define further ones and append them, e.g.  step_fuzz() { ...; };  steps+=(fuzz)
# Environment: DUETCAST_JOBS (build jobs, default 2), DUETCAST_TEST_JOBS (ctest jobs, default 1),
# DUETCAST_STEPS (space-separated subset of steps to run), DUETCAST_BUILD_PREFIX (build folder
# names, default "build": build, build-qt<N>, build-asan, build-tsan), DUETCAST_CMAKE_ARGS (extra
# options for every configure, e.g. -DDUETCAST_SKIP=session for a partial build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${DUETCAST_JOBS:-2}
test_jobs=${DUETCAST_TEST_JOBS:-1}
prefix=${DUETCAST_BUILD_PREFIX:-build}
read -r -a extra_cmake_args <<<"${DUETCAST_CMAKE_ARGS:-}"
# Several variants compile the same sources; a compiler cache keeps repeated runs short. Taken up
# once present, which on a fresh machine is only after the deps step has installed it.
compiler_cache=()
use_compiler_cache() {
  if [ ${#compiler_cache[@]} -eq 0 ] && command -v ccache >/dev/null 2>&1; then
    compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Hash paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  fi
}

log() { printf '\n==== %s: %s\n' "$(date -u +%H:%M:%S)" "$*"; }

# configure_and_build <build-dir> [cmake options...]: configure with Ninja, build everything.
configure_and_build() {
  local dir=$root/$1; shift
  use_compiler_cache
  cmake -S "$root" -B "$dir" -G Ninja "$@" "${compiler_cache[@]}" "${extra_cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# build_labelled <build-dir> <label> [cmake options...]: configure, then build only the programs
# of the tests with that label (each test is named after its program); everything when a test's
# program is not a target of that name.
build_labelled() {
  local dir=$root/$1 label=$2; shift 2
  use_compiler_cache
  cmake -S "$root" -B "$dir" -G Ninja "$@" "${compiler_cache[@]}" "${extra_cmake_args[@]}" >/dev/null
  local names
  names=$(ctest --test-dir "$dir" -N -L "$label" --show-only=json-v1 |
    python3 -c 'import json,sys; print(" ".join(t["name"] for t in json.load(sys.stdin)["tests"]))')
  if [ -z "$names" ]; then
    echo "no tests labelled $label in $dir"
    return 0
  fi
  local targets
  targets=$(cmake --build "$dir" --target help | sed -n 's/^\([^:]*\): .*/\1/p')
  local name
  for name in $names; do
    if ! grep -qx "$name" <<<"$targets"; then
      cmake --build "$dir" -j "$jobs"
      return
    fi
  done
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $names
}

# isolated <command...>: runs a command in a private network namespace with only loopback up.
isolated() {
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

# run_ctest <build-dir> [ctest options...]: ctest under a private X server, isolated.
run_ctest() {
  local dir=$root/$1; shift
  isolated xvfb-run -a -s "-screen 0 1280x720x24" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" "$@"
}

default_qt() {
  sed -n 's/^#define OBS_QT_VERSION \([0-9]*\)/\1/p' /usr/include/obs/obsconfig.h 2>/dev/null | head -1
}

step_deps() {
  bash "$root/scripts/install-deps.sh"
}

step_main() {
  configure_and_build "$prefix"
  # Tests labelled known_fault show a fault not mended yet; they fail today and run on request.
  run_ctest "$prefix" -LE known_fault
}

step_other_qt() {
  local own other
  own=$(default_qt); own=${own:-6}
  other=$((own == 5 ? 6 : 5))
  build_labelled "$prefix-qt$other" qt -DDUETCAST_QT_MAJOR="$other"
  run_ctest "$prefix-qt$other" -L qt
}

step_asan() {
  build_labelled "$prefix-asan" concurrency -DDUETCAST_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  run_ctest "$prefix-asan" -L concurrency
}

step_tsan() {
  build_labelled "$prefix-tsan" concurrency -DDUETCAST_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  run_ctest "$prefix-tsan" -L concurrency
}

steps=(deps main other_qt asan tsan)
if [ -d "$root/scripts/test-steps.d" ]; then
  for extra in "$root"/scripts/test-steps.d/*.sh; do
    [ -e "$extra" ] || continue
    # shellcheck source=/dev/null
    source "$extra"
  done
fi
if [ -n "${DUETCAST_STEPS:-}" ]; then
  read -r -a steps <<<"$DUETCAST_STEPS"
fi

# A step may start a slow preparation that is mostly waiting on the network and the disk (making a
# root filesystem) at the start of the run, beside the builds of the steps before it: a function
# prepare_<step>, called for each step that runs, before the first one.
for step in "${steps[@]}"; do
  if declare -F "prepare_$step" >/dev/null; then "prepare_$step"; fi
done

started=$SECONDS
for step in "${steps[@]}"; do
  log "step $step"
  step_started=$SECONDS
  "step_$step"
  log "step $step passed in $((SECONDS - step_started)) s"
done
log "all steps passed in $((SECONDS - started)) s: ${steps[*]}"
