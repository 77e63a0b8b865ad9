# Extra step: the plug-in built against OBS 30 and Qt 6 in a Debian 13 root (made once and cached,
# see scripts/debian13/), its headless tests run there, the real OBS 30 loading it and two OBS 30
# windows linked through it. Fails, never skips, when the root cannot be made (no root rights, no
# package server).
# Environment: DUETCAST_DEBIAN13_SECONDS (time limit for building and testing, default 3600; making
# the root has its own, see make-root.sh).

step_debian13() {
  local started=$SECONDS
  bash "$root/scripts/debian13/make-root.sh" >/dev/null
  log "debian13: root ready in $((SECONDS - started)) s"
  timeout -k 30 "${DUETCAST_DEBIAN13_SECONDS:-3600}" \
    bash "$root/scripts/debian13/run-in-root.sh" bash scripts/debian13/build-and-test.sh
}

steps+=(debian13)
