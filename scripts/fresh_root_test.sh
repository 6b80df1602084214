#!/usr/bin/env bash
# CI's test command on a fresh Debian 12 machine, as a new user has one:
#   scripts/fresh_root_test.sh [-j N]
# A minimal Debian 12 root (debootstrap --variant=minbase from the
# machine's Debian mirror, as its apt sources name it in either form) is
# kept in build/fresh/root for the next run, as debootstrap left it: its
# apt sources in the one-line /etc/apt/sources.list, no /etc/hosts, no init
# system.  Each run works on a copy of it (build/fresh/run, made anew),
# with a clone of this tree's HEAD (committed work only) in /src/vok_module,
# and runs there, as root, `CI=true bash .ci/run` (with -j N passed on to
# scripts/test.sh): scripts/deps.sh installs into the root what the tests
# need (the downloaded packages are kept in build/fresh/apt-archives).
# The root gets a private mount namespace (its own /proc, /run and
# /dev/shm, the machine's /sys and /dev) and a pid namespace whose first
# process is already inside it; nothing is mounted on the machine itself.
# The whole output is in build/fresh/run.log.  Needs root, debootstrap,
# git and about 6 GB in build/.
set -eEuo pipefail
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
top=$PWD
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, namespaces)"
for tool in debootstrap git unshare chroot; do
  command -v "$tool" >/dev/null || fail "no $tool"
done
cache=$top/build/fresh
mkdir -p "$cache"

# ---- the root, made once ----------------------------------------------------
if [ "$(cat "$cache/root/.vok-recipe" 2>/dev/null)" != "bookworm minbase" ]; then
  mirror=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(COMPONENT) $(IDENTIFIER) $(REPO_URI)' 2>/dev/null |
    awk '$1 == "bookworm" && $2 == "main" && $3 == "Packages" { print $4; exit }') || true
  [ -n "$mirror" ] || fail "no Debian bookworm mirror in the machine's apt sources: add one to make $cache/root"
  echo "== a minimal Debian 12 root (debootstrap, once)"
  rm -rf "$cache/root" "$cache/root.new"
  debootstrap --variant=minbase bookworm "$cache/root.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; fail "debootstrap (see $cache/debootstrap.log)"; }
  echo "bookworm minbase" >"$cache/root.new/.vok-recipe"
  mv "$cache/root.new" "$cache/root"
fi

# ---- the run ----------------------------------------------------------------
# A copy of the kept root (about 200 MB), left after the run for a look at
# its build/ and logs, and removed by the next run.
rm -rf "$cache/run"
cp -a "$cache/root" "$cache/run"
mkdir -p "$cache/apt-archives/partial"
git clone -q --no-checkout "$top" "$cache/run/src/vok_module"
git -C "$cache/run/src/vok_module" fetch -q "$top" HEAD
git -C "$cache/run/src/vok_module" checkout -q --detach FETCH_HEAD
echo "== CI's test command in the fresh root (output: $cache/run.log)"
start_s=$(date +%s)
rc=0
unshare --mount --propagation private bash -euo pipefail -c '
  cache=$1 r=$1/run
  shift
  # A mount point as its / (as on a machine: unshare --propagation needs one).
  mount --bind "$r" "$r"
  mount --rbind /sys "$r/sys"
  mount --bind /dev "$r/dev"
  mount --bind /dev/pts "$r/dev/pts"
  mount -t tmpfs -o mode=1777 none "$r/dev/shm"
  mount -t tmpfs -o mode=755 none "$r/run"
  mount --bind "$cache/apt-archives" "$r/var/cache/apt/archives"
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    unshare --pid --fork --kill-child --mount-proc="$r/proc" \
    chroot "$r" /bin/bash -c "cd /src/vok_module && CI=true bash .ci/run \"\$@\"" ci "$@"
' fresh_root_test "$cache" "$@" >"$cache/run.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || { tail -n 40 "$cache/run.log"; fail "CI's test command in the fresh root, status $rc (see $cache/run.log)"; }
grep -qx 'all tests passed' "$cache/run.log" || fail "no \"all tests passed\" (see $cache/run.log)"
echo "fresh root: all tests passed in $(($(date +%s) - start_s)) s ($(nproc) cores)"
