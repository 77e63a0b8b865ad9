# Names shared by make-root.sh and run-in-root.sh (sourced, not run).

debian13_cache() {
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/korvan-duetcast"
}

# The package list without comments, one name a line.
debian13_packages() {
  sed 's/#.*//' "$(dirname "${BASH_SOURCE[0]}")/packages.txt" | tr -s ' \t' '\n\n' | sed '/^$/d'
}

# The root's folder: its name carries a hash of the package list.
debian13_root() {
  local hash
  hash=$(debian13_packages | sort -u | sha256sum | cut -c1-12)
  echo "$(debian13_cache)/debian13-$hash"
}
