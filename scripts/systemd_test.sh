#!/usr/bin/env bash
# The packaged systemd unit under a real systemd, in a container:
#   scripts/systemd_test.sh [BUILD]
# BUILD is a native build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (default build/native-release); its amd64 package is made with cpack.
#
# A Debian 12 root with systemd (debootstrap from the machine's Debian
# mirror, kept in build/systemd/root for the next run: about 35 s to make,
# 240 MB) is booted with systemd-nspawn --boot, on an overlay so that the
# kept root stays as debootstrap left it, with a network of its own
# (loopback only).  Inside, scripts/systemd_inner_test.sh runs as a unit:
# the package installed, the service relaying in both modes against the
# simulators, vok-ctl status, the stop, a refused start, an upgrade and the
# removal (see there).  On machines where no systemd runs as PID 1,
# systemd-nspawn needs a tmpfs on /run/systemd/nspawn and --register=no
# --keep-unit: all of it happens in a private mount namespace, so that
# nothing of the machine's /run is touched.  Needs root, debootstrap and
# systemd-container (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build/native-release}
cache=$top/build/systemd
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn dpkg-deb cpack; do
  command -v "$tool" >/dev/null || fail "no $tool (scripts/deps.sh installs it)"
done
start_s=$(date +%s)

# ---- the package, and an upgrade of it -------------------------------------
version=$(sed -n 's/^project(vok_module VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$build/vok-module_${version}_amd64.deb
(cd "$build" && cpack -G DEB) >/dev/null 2>&1 || fail "cpack in $build"
[ -f "$deb" ] || fail "no $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/v2"
sed -i "s/^Version: .*/Version: $version+up1/" "$work/v2/DEBIAN/control"
dpkg-deb -b "$work/v2" "$work/vok2.deb" >/dev/null

# ---- the root, made once ----------------------------------------------------
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
# The container has no network to install from: the root holds what the
# package depends on from the start.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[[:space:]]//g; s/|[^,]*//g')
include="systemd,systemd-sysv,dbus${depends:+,$depends}"
recipe="bookworm minbase $include $mirror"
if [ "$(cat "$cache/root/.vok-recipe" 2>/dev/null)" != "$recipe" ]; then
  echo "== a Debian 12 root with systemd (debootstrap, once)"
  rm -rf "$cache/root" "$cache/root.new"
  mkdir -p "$cache"
  t=$(date +%s)
  debootstrap --variant=minbase --include="$include" bookworm "$cache/root.new" \
    "$mirror" >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log"; fail "debootstrap"; }
  echo "$recipe" >"$cache/root.new/.vok-recipe"
  mv "$cache/root.new" "$cache/root"
  echo "   made in $(($(date +%s) - t)) s"
fi

# ---- the boot ---------------------------------------------------------------
echo "== the packaged unit under systemd in a container"
exec 7<"$deb" 8<"$work/vok2.deb" 9<"$top/scripts/systemd_inner_test.sh"
rc=0
unshare --mount --propagation private bash -euo pipefail -c '
  cache=$1
  mount -t tmpfs -o size=16m,mode=755 none /run
  mkdir -p /run/systemd/nspawn
  mount -t tmpfs none /run/systemd/nspawn
  mount -t tmpfs -o size=512m none /mnt
  mkdir /mnt/up /mnt/work /mnt/root
  mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=/mnt/up,workdir=/mnt/work" /mnt/root
  r=/mnt/root
  cp /proc/self/fd/7 $r/root/vok.deb
  cp /proc/self/fd/8 $r/root/vok2.deb
  cp /proc/self/fd/9 $r/root/inner.sh
  cat >$r/etc/systemd/system/vok-test.service <<EOF
[Unit]
Description=vok_module test of the packaged unit
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/bash /root/inner.sh
StandardOutput=journal+console
EOF
  mkdir -p $r/etc/systemd/system/multi-user.target.wants
  ln -s /etc/systemd/system/vok-test.service $r/etc/systemd/system/multi-user.target.wants/
  # The test powers the container off; the time-out is the last resort.
  timeout 600 systemd-nspawn -D $r --boot --register=no --keep-unit --private-network \
    --console=pipe >$cache/console.log 2>&1 </dev/null || true
  cp $r/root/result $cache/result 2>/dev/null || echo "no result" >$cache/result
  cp $r/root/journal $cache/journal.log 2>/dev/null || true
' systemd_test "$cache" || rc=$?
exec 7<&- 8<&- 9<&-
[ "$rc" = 0 ] || fail "the container could not be run (see $cache/console.log)"
cat "$cache/result"
grep -qx PASSED "$cache/result" ||
  fail "the packaged unit under systemd (console: $cache/console.log, journal: $cache/journal.log)"
echo "systemd test: ok in $(($(date +%s) - start_s)) s"
