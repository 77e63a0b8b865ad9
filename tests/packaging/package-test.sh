#!/usr/bin/env bash
# The Debian packages of the plug-in and the service.
#   package-test.sh build <build-dir> <out-dir>
#       cpack -G DEB in the build folder; both .deb files must come out.
#   package-test.sh check <out-dir> <package-version> <obs-major> <unit-dir>
#       what each package holds and depends on, lintian, the unit's hardening.
#   package-test.sh install <out-dir> <package-version> <version> <unit-dir> <flow-program>
#                           <xclose-program> <source-dir>
#       root only: dpkg -i both packages, the real OBS (fresh HOME) loads the system plug-in, the
#       installed service runs with the packaged configuration as its user and serves the REST
#       flow, then dpkg -r and dpkg --purge leave nothing behind. Never runs twice at once, never
#       touches a package, user or folder it did not install, and purges what it installed even
#       when a check fails (or, after a run that was killed, on the next run).
set -euo pipefail

plugin_pkg=korvan-duetcast
server_pkg=duetcast-server

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect <what> <actual> <expected>
expect() {
  [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"
}

deb_of() { echo "$1/$2_$3_$(dpkg --print-architecture).deb"; }

# Regular files and links a package installs, without the leading "."
deb_files() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort
}

cmd_build() {
  local build=$1 out=$2
  rm -rf "$out"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out"
  ls "$out"/*.deb
}

cmd_check() {
  local out=$1 version=$2 obs_major=$3 unit_dir=$4
  local multiarch plugin server
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  plugin=$(deb_of "$out" $plugin_pkg "$version")
  server=$(deb_of "$out" $server_pkg "$version")

  # Exactly these files: the system layout only, no per-user plug-in folder, nothing in /etc.
  expect "files of $plugin_pkg" "$(deb_files "$plugin" | tr '\n' ' ')" \
    "/usr/lib/$multiarch/obs-plugins/korvan-duetcast.so /usr/share/doc/$plugin_pkg/changelog.gz /usr/share/doc/$plugin_pkg/copyright /usr/share/obs/obs-plugins/korvan-duetcast/locale/en-US.ini /usr/share/obs/obs-plugins/korvan-duetcast/locale/pl-PL.ini "
  expect "files of $server_pkg" "$(deb_files "$server" | tr '\n' ' ')" \
    "$unit_dir/duetcast-server.service /usr/lib/sysusers.d/duetcast-server.conf /usr/sbin/duetcast-server /usr/share/doc/$server_pkg/changelog.gz /usr/share/doc/$server_pkg/copyright /usr/share/doc/$server_pkg/examples/turnserver.conf /usr/share/duetcast-server/duetcast-server.conf /usr/share/duetcast-server/www/favicon.svg /usr/share/duetcast-server/www/guest.css /usr/share/duetcast-server/www/guest.js /usr/share/duetcast-server/www/index.html /usr/share/man/man8/duetcast-server.8.gz "

  local depends
  depends=$(dpkg-deb -f "$plugin" Depends)
  echo "$plugin_pkg Depends: $depends"
  grep -qF "obs-studio (>= $obs_major~), obs-studio (<< $((obs_major + 1))~)" <<<"$depends" ||
    fail "$plugin_pkg does not depend on obs-studio $obs_major"
  # dpkg-shlibdeps: the libraries the module links, libobs first of all (Debian 13 renamed some
  # with a "t64" suffix).
  for lib in libobs0 libc6 libstdc++6; do
    grep -qE ", ${lib//+/\\+}(t64)? \(" <<<", $depends" || fail "$plugin_pkg does not depend on $lib"
  done
  depends=$(dpkg-deb -f "$server" Depends)
  echo "$server_pkg Depends: $depends"
  for lib in libsqlite3-0 libsodium23 libssl3; do
    grep -qE ", ${lib//+/\\+}(t64)? \(" <<<", $depends" || fail "$server_pkg does not depend on $lib"
  done

  local tmp
  tmp=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" EXIT
  dpkg-deb -x "$server" "$tmp"
  # No built-in secret: the template has none, postinst writes one per installation.
  if grep -q '^ *turn-secret' "$tmp/usr/share/duetcast-server/duetcast-server.conf"; then
    fail "the packaged configuration template holds a TURN secret"
  fi
  # The unit's hardening must not get weaker unnoticed: systemd's own exposure rating (0-10,
  # scaled by 10 for the threshold) of the unit as packaged.
  systemd-analyze security --offline=yes --root="$tmp" --threshold=25 duetcast-server.service | tail -1

  # lintian: no error and no warning; its informational notes are printed for the record.
  lintian --fail-on error,warning --info --display-info "$plugin" "$server"
}

# ---- install ------------------------------------------------------------------------------

# The service and coturn while they run (the EXIT trap stops them).
service_pid="" turn_pid=""

lock_file=/run/lock/korvan-duetcast-package-test.lock
# The packages this test installed and has not purged yet: lets the next run clean up after a
# run that was killed, and tells apart what this test installed from what someone else did.
state_file=/var/tmp/korvan-duetcast-package-test.installed

installed() {
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null || true)" = installed ]
}
known_to_dpkg() {
  local status
  status=$(dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null || true)
  [ -n "$status" ] && [ "$status" != not-installed ]
}

# dpkg, waiting (bounded) while another dpkg or apt holds the lock.
run_dpkg() {
  local output
  for _ in $(seq 1 60); do
    if output=$(dpkg "$@" 2>&1); then
      echo "$output"
      return 0
    fi
    grep -q "lock" <<<"$output" || { echo "$output" >&2; return 1; }
    sleep 1
  done
  echo "$output" >&2
  return 1
}

# Purge keeps the system user on purpose, so the test removes the one its installation made.
remove_our_user() {
  [ "$(getent passwd duetcast | cut -d: -f5)" = "Duetcast signalling service" ] || return 0
  echo "removing the user duetcast, made by this test's installation"
  userdel duetcast || echo "could not remove the user duetcast" >&2
  if getent group duetcast >/dev/null; then groupdel duetcast || echo "could not remove the group duetcast" >&2; fi
}

purge_ours() {
  [ -f "$state_file" ] || return 0
  local entry
  while read -r entry; do
    if [ "$entry" = "user duetcast" ]; then
      remove_our_user
    elif known_to_dpkg "$entry"; then
      echo "purging $entry, installed by this test"
      run_dpkg --purge "$entry" >/dev/null </dev/null || echo "could not purge $entry" >&2
    fi
  done <"$state_file"
  rm -f "$state_file"
}

# free_port udp|tcp: a free port on 127.0.0.1.
free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}

# wait_listening <log> <pid>: the port of the service's "listening" line.
wait_listening() {
  local line
  for _ in $(seq 1 200); do
    line=$(grep -m1 '"event":"listening"' "$1" || true)
    if [ -n "$line" ]; then
      sed -E 's/.*"port":"([0-9]+)".*/\1/' <<<"$line"
      return 0
    fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  cat "$1" >&2
  fail "the installed service did not start"
}

cmd_install() {
  local out=$1 package_version=$2 version=$3 unit_dir=$4 flow=$5 xclose=$6 source=$7
  [ "$(id -u)" = 0 ] || { echo "SKIP: installing packages needs root"; exit 77; }

  exec 9>"$lock_file"
  flock -w 120 9 || fail "another package test has held $lock_file for two minutes"

  purge_ours
  local pkg
  for pkg in $plugin_pkg $server_pkg; do
    ! known_to_dpkg "$pkg" || fail "$pkg is installed, not by this test: leaving it alone"
  done
  ! getent passwd duetcast >/dev/null || fail "a user duetcast exists already: leaving it alone"
  ! getent group duetcast >/dev/null || fail "a group duetcast exists already: leaving it alone"
  for dir in /etc/duetcast /var/lib/duetcast; do
    [ ! -e "$dir" ] || fail "$dir exists already: leaving it alone"
  done

  local plugin server multiarch tmp
  plugin=$(deb_of "$out" $plugin_pkg "$package_version")
  server=$(deb_of "$out" $server_pkg "$package_version")
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  stop_children() {
    for pid in $service_pid $turn_pid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    service_pid="" turn_pid=""
  }
  # shellcheck disable=SC2064
  trap "stop_children; purge_ours; rm -rf '$tmp'" EXIT
  trap 'exit 130' INT TERM

  # Which of the packages' paths exist now: those must still exist afterwards, no others.
  deb_files "$plugin" >"$tmp/files"
  deb_files "$server" >>"$tmp/files"
  while read -r path; do [ -e "$path" ] && echo "$path"; done <"$tmp/files" >"$tmp/existing" || true

  printf '%s\n' $plugin_pkg $server_pkg "user duetcast" >"$state_file"
  run_dpkg -i "$plugin" "$server"
  for pkg in $plugin_pkg $server_pkg; do installed "$pkg" || fail "$pkg is not installed after dpkg -i"; done

  # ---- the real OBS, with a fresh HOME: no per-user plug-in, only the system one. The plug-in is
  # removed right after, so that OBS started by other tests on this machine sees it only briefly.
  local home_dir=$tmp/obs-home
  mkdir -p "$home_dir/.config/obs-studio"
  printf '[General]\nFirstRun=true\n' >"$home_dir/.config/obs-studio/global.ini"
  xvfb-run -a -s "-screen 0 1920x1080x24" bash "$source/scripts/run-obs-gui.sh" --inner "$home_dir" "$xclose"
  local obs_log
  obs_log=$(ls -t "$home_dir"/.config/obs-studio/logs/*.txt 2>/dev/null | head -1 || true)
  [ -n "$obs_log" ] || { cat "$home_dir/obs-stdout.log" || true; fail "OBS wrote no log"; }
  [ ! -e "$home_dir/.config/obs-studio/plugins" ] || fail "the fresh HOME has a plug-in folder"
  grep -nE "Korvan|korvan" "$obs_log" || true
  grep -qF "[Korvan Duetcast] loaded version $version;" "$obs_log" ||
    fail "OBS did not load the plug-in from /usr/lib/$multiarch/obs-plugins (log $obs_log)"
  if grep -q "Failed to load '[^']*' text for module: 'korvan-duetcast" "$obs_log"; then
    fail "OBS found no translations of the plug-in in /usr/share/obs/obs-plugins/korvan-duetcast"
  fi

  run_dpkg -r $plugin_pkg
  [ ! -e "/usr/lib/$multiarch/obs-plugins/korvan-duetcast.so" ] || fail "the module is left after dpkg -r"

  # ---- the system user, its configuration and state folder
  local passwd
  passwd=$(getent passwd duetcast) || fail "postinst made no user duetcast"
  IFS=: read -r _ _ uid _ _ home shell <<<"$passwd"
  [ "$uid" -lt 1000 ] || fail "duetcast is not a system user (uid $uid)"
  expect "home of duetcast" "$home" /var/lib/duetcast
  expect "shell of duetcast" "$shell" /usr/sbin/nologin
  local conf=/etc/duetcast/duetcast-server.conf
  expect "owner and mode of /etc/duetcast" "$(stat -c '%U:%G %a' /etc/duetcast)" "root:duetcast 750"
  expect "owner and mode of $conf" "$(stat -c '%U:%G %a' $conf)" "root:duetcast 640"
  expect "owner and mode of /var/lib/duetcast" "$(stat -c '%U:%G %a' /var/lib/duetcast)" "duetcast:duetcast 750"
  grep -Eq '^turn-secret = [0-9a-f]{64}$' $conf || fail "postinst wrote no TURN secret into $conf"
  setpriv --reuid=duetcast --regid=duetcast --init-groups cat $conf >/dev/null || fail "duetcast cannot read $conf"
  if setpriv --reuid=nobody --regid=nogroup --clear-groups cat $conf >/dev/null 2>&1; then
    fail "another user can read $conf"
  fi

  # ---- the unit as installed
  local unit=$unit_dir/duetcast-server.service
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"

  # ---- coturn from the packaged example with the installed secret, then the service itself
  local turn_port relay_port
  turn_port=$(free_port udp)
  relay_port=$(free_port udp)
  # The secret goes from one file to the other, never through a command line. Loopback peers are
  # denied by the example (right for a real server) but are all this test has.
  awk 'NR == FNR { if ($1 == "turn-secret") secret = $3; next }
       /^static-auth-secret=/ { print "static-auth-secret=" secret; next }
       /^denied-peer-ip=127\./ { next }
       { print }' $conf /usr/share/doc/duetcast-server/examples/turnserver.conf >"$tmp/turnserver.conf"
  turnserver -c "$tmp/turnserver.conf" --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
    --listening-port "$turn_port" --min-port "$relay_port" --max-port $((relay_port + 20)) --allow-loopback-peers \
    --log-file stdout --pidfile "$tmp/turnserver.pid" --userdb "$tmp/turndb" >"$tmp/turn.log" 2>&1 &
  turn_pid=$!

  # The unit's command, user, working folder and umask, without systemd (the test machine may have
  # none running); the ICE servers come from the environment, as a drop-in would give them, and
  # the address is any free port.
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' $unit)
  [ -n "$exec_start" ] || fail "no ExecStart in $unit"
  start_service() {
    : >"$tmp/service.log"
    # shellcheck disable=SC2086
    (cd /var/lib/duetcast && umask 077 &&
      exec setpriv --reuid=duetcast --regid=duetcast --init-groups --no-new-privs \
        env -i DUETCAST_ICE_URL="stun:127.0.0.1:$turn_port,turn:127.0.0.1:$turn_port?transport=udp" \
        $exec_start --listen 127.0.0.1:0) >>"$tmp/service.log" 2>&1 &
    service_pid=$!
    service_port=$(wait_listening "$tmp/service.log" "$service_pid")
  }
  stop_service() {
    kill -TERM "$service_pid"
    local status=0
    wait "$service_pid" || status=$?
    service_pid=""
    expect "exit status of the service after SIGTERM" "$status" 0
  }
  local service_port
  start_service
  DUETCAST_PACKAGED_PORT=$service_port DUETCAST_PACKAGED_TURN_PORT=$turn_port \
    "$flow" --gtest_filter='PackagedService.TwoMembers*:PackagedService.TurnCredentials*' ||
    fail "the REST flow against the installed service"
  # The guest page is found beside the installed program.
  python3 -c 'import sys,urllib.request; sys.exit(0 if b"guest.js" in urllib.request.urlopen("http://127.0.0.1:%s/" % sys.argv[1], timeout=5).read() else 1)' \
    "$service_port" || fail "the guest page from the installed service"
  stop_service
  expect "owner and mode of the database" "$(stat -c '%U:%G %a' /var/lib/duetcast/duetcast.sqlite3)" "duetcast:duetcast 600"
  start_service
  DUETCAST_PACKAGED_PORT=$service_port DUETCAST_PACKAGED_TURN_PORT=$turn_port \
    "$flow" --gtest_filter='PackagedService.AccountsOutliveARestart' || fail "accounts after a restart"
  stop_service
  if grep -qFf <(sed -n 's/^turn-secret = //p' $conf) "$tmp/service.log"; then fail "the service logged its TURN secret"; fi
  stop_children

  # ---- dpkg -r: the program goes, the configuration with its secret stays until purge
  run_dpkg -r $server_pkg
  for path in /usr/sbin/duetcast-server $unit; do
    [ ! -e "$path" ] || fail "$path is left after dpkg -r"
  done
  expect "state of $server_pkg after dpkg -r" "$(dpkg-query -W -f '${db:Status-Status}' $server_pkg)" config-files
  [ -f $conf ] || fail "dpkg -r removed $conf (only purge should)"

  # ---- dpkg --purge: nothing of either package is left
  run_dpkg --purge $plugin_pkg $server_pkg
  echo "user duetcast" >"$state_file"
  for pkg in $plugin_pkg $server_pkg; do ! known_to_dpkg "$pkg" || fail "dpkg still knows $pkg after purge"; done
  while read -r path; do
    if [ -e "$path" ] && ! grep -qxF "$path" "$tmp/existing"; then fail "$path is left after purge"; fi
  done <"$tmp/files"
  for path in /etc/duetcast /var/lib/duetcast /usr/share/obs/obs-plugins/korvan-duetcast /usr/share/duetcast-server \
    /usr/share/doc/$plugin_pkg /usr/share/doc/$server_pkg; do
    [ ! -e "$path" ] || fail "$path is left after purge"
  done
  # The system user and its group stay, with the same UID: no later account inherits its files.
  expect "the user duetcast after purge" "$(getent passwd duetcast | cut -d: -f3)" "$uid"
  getent group duetcast >/dev/null || fail "purge removed the group duetcast"
  purge_ours
  local leftovers
  leftovers=$(find /etc/systemd /var/lib/systemd /var/lib/dpkg/info -name '*duetcast*' 2>/dev/null || true)
  [ -z "$leftovers" ] || fail "left after purge: $leftovers"
  echo "PASS: installed, loaded by OBS, served, removed and purged without leftovers but the system user"
}

command=${1:?build, check or install}
shift
case $command in
  build) cmd_build "$@" ;;
  check) cmd_check "$@" ;;
  install) cmd_install "$@" ;;
  *) fail "unknown command $command" ;;
esac
