#!/usr/bin/env bash
# Runs duetcast-server with its embedded defaults (127.0.0.1:8080) plus a local coturn on
# loopback that shares a fresh TURN secret with it, and prints where the service listens.
# Extra arguments go to duetcast-server (for example --listen 127.0.0.1:9000).
# Environment: DUETCAST_BUILD_DIR (default ../build-server), DUETCAST_STATE_DIR (database and
# coturn files, default $DUETCAST_BUILD_DIR/local-state), TURN_PORT (default 3478).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${DUETCAST_BUILD_DIR:-$here/../build-server}
bin=$build/duetcast-server
if [ ! -x "$bin" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target duetcast-server
fi
state=${DUETCAST_STATE_DIR:-$build/local-state}
mkdir -p "$state"
chmod 700 "$state"
turn_port=${TURN_PORT:-3478}

# A new secret each run: it only has to agree between this coturn and this service.
secret=$(openssl rand -hex 24)
umask 077
cat >"$state/turnserver.conf" <<CONF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$turn_port
min-port=49160
max-port=49400
use-auth-secret
static-auth-secret=$secret
realm=duetcast.local
no-tls
no-dtls
no-cli
fingerprint
allow-loopback-peers
log-file=$state/turn.log
simple-log
userdb=$state/turndb
pidfile=$state/turnserver.pid
CONF

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

turnserver -c "$state/turnserver.conf" >/dev/null 2>&1 &
pids+=($!)

: >"$state/server.log"
DUETCAST_TURN_SECRET=$secret "$bin" --db "$state/duetcast.sqlite3" \
  --ice-url "stun:127.0.0.1:$turn_port" --ice-url "turn:127.0.0.1:$turn_port?transport=udp" "$@" \
  2> >(tee -a "$state/server.log" >&2) &
server=$!
pids+=($server)

for _ in $(seq 1 200); do
  line=$(grep -m1 '"event":"listening"' "$state/server.log" || true)
  if [ -n "$line" ]; then
    addr=$(sed -E 's/.*"address":"([^"]*)".*/\1/' <<<"$line")
    port=$(sed -E 's/.*"port":"([^"]*)".*/\1/' <<<"$line")
    scheme=http; grep -q '"tls":"on"' <<<"$line" && scheme=https
    echo "duetcast-server listening on $scheme://$addr:$port (REST under /api, signalling at /ws, health at /healthz)"
    echo "TURN/STUN: coturn on 127.0.0.1:$turn_port (udp); state in $state"
    break
  fi
  kill -0 "$server" 2>/dev/null || { echo "duetcast-server did not start" >&2; exit 1; }
  sleep 0.05
done
# SIGTERM or Ctrl-C stops the service gracefully; its exit status becomes ours.
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
wait "$server" || status=$?
if [ "$status" -gt 128 ] && kill -0 "$server" 2>/dev/null; then
  status=0
  wait "$server" || status=$?
fi
exit "$status"
