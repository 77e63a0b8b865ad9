#!/usr/bin/env bash
# Makes (once) a Debian 13 (trixie) root filesystem holding OBS 30, Qt 6 and everything the build
# and the tests need, and prints its folder. The root lives in the user's cache folder under a name
# that carries a hash of its package list, so a changed list makes a new root and an unchanged one
# is reused; older roots are removed once the new one is complete.
# Needs root rights (mmdebstrap's root mode) and Debian's package server; without either it fails
# with a message saying which.
#
# Usage: make-root.sh            print the root's folder, making it first when it is missing
# Environment: DUETCAST_DEBIAN13_MIRROR (default http://deb.debian.org/debian),
# DUETCAST_DEBIAN13_MAKE_SECONDS (time limit for making it, default 2400).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/debian13/root-common.sh
source "$here/root-common.sh"

mirror=${DUETCAST_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
limit=${DUETCAST_DEBIAN13_MAKE_SECONDS:-2400}

target=$(debian13_root)
if [ -f "$target/.duetcast-complete" ]; then
  echo "$target"
  exit 0
fi

fail() {
  echo "make-root: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root rights to make the Debian 13 root (mmdebstrap --mode=root)"
command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap is missing: run scripts/install-deps.sh"
curl -fsS -o /dev/null --max-time 30 "$mirror/dists/trixie/Release" ||
  fail "Debian's package server $mirror does not answer: the Debian 13 root needs it"

mkdir -p "$(dirname "$target")"
# Made beside its final place and renamed when complete, so an interrupted run never leaves a root
# that looks usable.
work=$(mktemp -d "$target.making.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT

mapfile -t packages < <(debian13_packages)
started=$SECONDS
echo "make-root: making the Debian 13 root in $target (${#packages[@]} packages)" >&2
timeout -k 30 "$limit" mmdebstrap --mode=root --variant=apt --quiet \
  --include="$(IFS=,; echo "${packages[*]}")" \
  --aptopt='Acquire::Retries "3"' \
  --customize-hook='rm -f "$1"/etc/resolv.conf; cp /etc/resolv.conf "$1"/etc/resolv.conf' \
  trixie "$work" "$mirror" ||
  fail "mmdebstrap failed or took longer than $limit s"

touch "$work/.duetcast-complete"
mv -T "$work" "$target"
trap - EXIT
# Roots of earlier package lists (a hash and nothing more after the name; roots being made by
# another run end in .making.*).
for old in "$(dirname "$target")"/debian13-*; do
  [[ $(basename "$old") =~ ^debian13-[0-9a-f]{12}$ ]] || continue
  [ "$old" = "$target" ] || rm -rf --one-file-system "$old"
done
echo "make-root: made in $((SECONDS - started)) s" >&2
echo "$target"
