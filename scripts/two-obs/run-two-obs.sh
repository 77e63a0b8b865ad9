#!/usr/bin/env bash
# Two real OBS Studio windows linked through the Korvan Duetcast dock (see duet.py), in a D-Bus
# session of their own so the accessibility bus and OBS's services stay private to this run.
# Usage: run-two-obs.sh --build <build-dir> --xclose <duetcast-xclose> [--mode test|demo]
#        [--seconds N] [--out <folder>] [--xvfb]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Debian's python3 sees Debian's pyatspi, websocket and PIL packages.
# No bytecode files in the source tree.
export PYTHONDONTWRITEBYTECODE=1
exec dbus-run-session -- /usr/bin/python3 "$here/duet.py" "$@"
