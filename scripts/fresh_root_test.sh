#!/usr/bin/env bash
# The whole test command as a new user meets it, by hand (not part of
# scripts/test.sh: it takes as long again, and more for the packages):
#   scripts/fresh_root_test.sh [-j N]
# A Debian 12 minbase root (debootstrap from the machine's Debian mirror, as
# scripts/systemd_test.sh finds it; its apt sources in the one-line
# /etc/apt/sources.list, no /etc/hosts) gets a copy of the committed tree
# (git archive HEAD) and runs `bash scripts/test.sh` in it, packages
# installed by scripts/deps.sh included.  The root is kept in
# build/fresh/root for the next run (about 5 GB once the packages and
# builds are in); remove it for a run from nothing.  Everything happens in
# a private mount namespace: the root's /proc, /dev, /sys, /run and /tmp
# are gone with it.  Needs root, debootstrap and git.
set -eEuo pipefail
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
top=$PWD
root=$top/build/fresh/root
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot)"
if [ ! -e "$root/.vok-made" ]; then
  mirror=$(bash scripts/systemd_test.sh --mirror)
  rm -rf "$root"
  mkdir -p "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$top/build/fresh/debootstrap.log" 2>&1 ||
    { tail -20 "$top/build/fresh/debootstrap.log"; fail "debootstrap (see build/fresh/debootstrap.log)"; }
  : >"$root/.vok-made"
fi
grep -q '^deb ' "$root/etc/apt/sources.list" || fail "the root's sources are not in the one-line form"
rm -rf "$root/root/src.new"
mkdir -p "$root/root/src.new"
git archive HEAD | tar -x -C "$root/root/src.new"
# The tree anew, its build trees kept (they are the root's own).
[ ! -d "$root/root/src/build" ] || mv "$root/root/src/build" "$root/root/src.new/build"
rm -rf "$root/root/src"
mv "$root/root/src.new" "$root/root/src"
# Name service for apt inside: the root's own file, a copy of the machine's.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
start=$(date +%s)
rc=0
unshare --mount --propagation private bash -c '
  r=$1; shift
  # The root a mount of its own, as on a machine: unshare inside needs it.
  mount --bind "$r" "$r"
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs -o size=4g tmpfs "$r/tmp"
  chroot "$r" bash -c "cd /root/src && bash scripts/test.sh \"\$@\"" test "$@"
' fresh_root "$root" "$@" || rc=$?
echo "scripts/test.sh in a fresh minbase root: status $rc in $(($(date +%s) - start)) s"
exit "$rc"
