# Extra step: the plug-in built against OBS 30 and Qt 6 in a Debian 13 root (made once and cached,
# see scripts/debian13/), its headless tests run there, the real OBS 30 loading it and two OBS 30
# windows linked through it. Fails, never skips, when the root cannot be made (no root rights, no
# package server).
# Environment: DUETCAST_DEBIAN13_SECONDS (time limit for building and testing, default 3600; making
# the root has its own, see make-root.sh).

debian13_root_pid="" debian13_root_log=""

# The root is made (or found) in the background from the start of the run: a new one is mostly
# downloading and unpacking packages, which goes on beside the other steps' builds. Its own
# process group, so that a run that ends early stops it with everything it started.
prepare_debian13() {
  debian13_root_log=$(mktemp)
  setsid bash "$root/scripts/debian13/make-root.sh" >"$debian13_root_log" 2>&1 &
  debian13_root_pid=$!
  trap 'if [ -n "$debian13_root_pid" ]; then kill -TERM -- "-$debian13_root_pid" 2>/dev/null || true; fi' EXIT
}

step_debian13() {
  local started=$SECONDS
  if [ -n "$debian13_root_pid" ]; then
    local status=0
    wait "$debian13_root_pid" || status=$?
    debian13_root_pid=""
    if [ "$status" -ne 0 ]; then
      cat "$debian13_root_log" >&2
      echo "debian13: making the root failed ($status)" >&2
      return 1
    fi
    grep -v "^/" "$debian13_root_log" || true
    rm -f "$debian13_root_log"
  else
    bash "$root/scripts/debian13/make-root.sh" >/dev/null
  fi
  log "debian13: root ready after $((SECONDS - started)) s of waiting"
  timeout -k 30 "${DUETCAST_DEBIAN13_SECONDS:-3600}" \
    bash "$root/scripts/debian13/run-in-root.sh" bash scripts/debian13/build-and-test.sh
}

steps+=(debian13)
