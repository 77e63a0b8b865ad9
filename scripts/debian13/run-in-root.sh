#!/usr/bin/env bash
# Runs a command as root inside the Debian 13 root (made first when missing, see make-root.sh),
# with the source tree at the same path as outside, so build folders and their paths mean the same
# on both sides. /proc, /sys, /dev, a fresh /tmp and a compiler cache are mounted for it.
# Everything is mounted in a private mount namespace: the mounts vanish with the command on every
# way out (its end, an error, Ctrl-C, a kill), and the host never sees them.
#
# Usage: run-in-root.sh [--] COMMAND [ARGS...]      the command runs in the source tree's folder
# Environment: only DUETCAST_JOBS and DUETCAST_BUILD_PREFIX pass inside; inside, CCACHE_DIR is the
# user's cache folder's korvan-duetcast/ccache-debian13 and DUETCAST_IN_DEBIAN13_ROOT=1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/debian13/root-common.sh
source "$here/root-common.sh"

[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
  echo "usage: run-in-root.sh [--] COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run-in-root: needs root rights (mount, chroot)" >&2
  exit 1
fi

rootfs=$(bash "$here/make-root.sh")
ccache_dir=$(debian13_cache)/ccache-debian13
mkdir -p "$ccache_dir"

# The part after "unshare" runs in the new mount namespace; propagation is private so that nothing
# mounted here reaches the host's mount table.
exec unshare --mount --propagation private -- bash -euo pipefail -c '
  rootfs=$1 src=$2 ccache_dir=$3
  shift 3
  mount -t proc proc "$rootfs/proc"
  mount --rbind /sys "$rootfs/sys"
  mount --rbind /dev "$rootfs/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$rootfs/tmp"
  mkdir -p "$rootfs$src" "$rootfs/var/cache/ccache"
  mount --bind "$src" "$rootfs$src"
  mount --bind "$ccache_dir" "$rootfs/var/cache/ccache"
  exec chroot "$rootfs" /usr/bin/env -i \
    HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" CCACHE_DIR=/var/cache/ccache DUETCAST_IN_DEBIAN13_ROOT=1 \
    DUETCAST_JOBS="${DUETCAST_JOBS:-2}" DUETCAST_BUILD_PREFIX="${DUETCAST_BUILD_PREFIX:-build}" \
    /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$src" "$@"
' bash "$rootfs" "$src" "$ccache_dir" "$@"
