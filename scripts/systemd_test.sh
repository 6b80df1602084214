#!/usr/bin/env bash
# The packaged systemd unit under a real systemd, in a container:
#   scripts/systemd_test.sh [BUILD]
#   scripts/systemd_test.sh --mirror     prints the Debian mirror it would use
# BUILD is a native build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (default build/native-release); its amd64 packages (vok-module and
# vok-sim-tools) are made with cpack.
#
# A Debian 12 root with systemd (debootstrap from the machine's Debian
# mirror, as the machine's apt sources name it in either form, the
# one-line /etc/apt/sources.list or deb822 .sources files: the project
# names no mirror of its own; kept in build/systemd/root for the next run:
# about 35 s to make, 240 MB) is booted with systemd-nspawn --boot, on an overlay so that the
# kept root stays as debootstrap left it, with a network of its own
# (loopback only).  Inside, scripts/systemd_inner_test.sh runs as a unit:
# the package installed, the service relaying in both modes against the
# simulators, vok-ctl status, the stop, a refused start, an upgrade and the
# removal (see there).  On machines where no systemd runs as PID 1,
# systemd-nspawn needs a tmpfs on /run/systemd/nspawn and --register=no
# --keep-unit: all of it happens in a private mount namespace, so that
# nothing of the machine's /run is touched.  Needs root, debootstrap and
# systemd-container (scripts/deps.sh).
set -eEuo pipefail
# A command that fails stops the script: it says which, and where.
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
top=$PWD
fail() { echo "FAILED: $*" >&2; exit 1; }

# The machine's mirror of Debian 12 (bookworm, main), as apt reads its
# sources in whichever form they are written.
debian_mirror() {
  command -v apt-get >/dev/null || return 1
  apt-get indextargets --no-release-info --format '$(RELEASE) $(COMPONENT) $(IDENTIFIER) $(REPO_URI)' 2>/dev/null |
    awk '$1 == "bookworm" && $2 == "main" && $3 == "Packages" { print $4; exit }'
}
if [ "${1:-}" = --mirror ]; then
  mirror=$(debian_mirror) && [ -n "$mirror" ] || fail "no Debian bookworm mirror in the machine's apt sources"
  echo "$mirror"
  exit 0
fi
build=${1:-build/native-release}
cache=$top/build/systemd
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn dpkg-deb cpack; do
  command -v "$tool" >/dev/null || fail "no $tool (scripts/deps.sh installs it)"
done
start_s=$(date +%s)

# ---- the packages, and an upgrade of the service's ---------------------------
version=$(sed -n 's/^project(vok_module VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$build/vok-module_${version}_amd64.deb
tools_deb=$build/vok-sim-tools_${version}_amd64.deb
mkdir -p "$cache"
(cd "$build" && cpack -G DEB) >"$cache/cpack.log" 2>&1 || fail "cpack in $build (see $cache/cpack.log)"
[ -f "$deb" ] || fail "no $deb"
[ -f "$tools_deb" ] || fail "no $tools_deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/v2"
sed -i "s/^Version: .*/Version: $version+up1/" "$work/v2/DEBIAN/control"
dpkg-deb -b "$work/v2" "$work/vok2.deb" >/dev/null

# ---- the root, made once ----------------------------------------------------
# The container has no network to install from: the root holds what the
# packages depend on from the start.
depends=$( { dpkg-deb -f "$deb" Depends; echo ,; dpkg-deb -f "$tools_deb" Depends; } |
  tr -d '\n' | sed 's/([^)]*)//g; s/[[:space:]]//g; s/|[^,]*//g' | tr , '\n' | grep . | sort -u | paste -sd,)
include="systemd,systemd-sysv,dbus${depends:+,$depends}"
# The kept root is used again while it was made for the same packages (from
# whichever mirror); only a new one needs the machine's mirror.
recipe="bookworm minbase $include"
if [ "$(cat "$cache/root/.vok-recipe" 2>/dev/null)" != "$recipe" ]; then
  mirror=$(debian_mirror) || true
  [ -n "$mirror" ] || fail "no Debian bookworm mirror is configured in the machine's apt sources (/etc/apt/sources.list or /etc/apt/sources.list.d/): add one to make the root $cache/root"
  echo "== a Debian 12 root with systemd (debootstrap, once)"
  rm -rf "$cache/root" "$cache/root.new"
  mkdir -p "$cache"
  t=$(date +%s)
  debootstrap --variant=minbase --include="$include" bookworm "$cache/root.new" \
    "$mirror" >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log"; fail "debootstrap"; }
  echo "$recipe" >"$cache/root.new/.vok-recipe"
  echo "$mirror" >"$cache/root.new/.vok-mirror"
  mv "$cache/root.new" "$cache/root"
  echo "   made in $(($(date +%s) - t)) s"
fi

# ---- the boot ---------------------------------------------------------------
echo "== the packaged unit under systemd in a container"
exec 6<"$tools_deb" 7<"$deb" 8<"$work/vok2.deb" 9<"$top/scripts/systemd_inner_test.sh"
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
  cp /proc/self/fd/6 $r/root/tools.deb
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
exec 6<&- 7<&- 8<&- 9<&-
[ "$rc" = 0 ] || fail "the container could not be run (see $cache/console.log)"
cat "$cache/result"
grep -qx PASSED "$cache/result" ||
  fail "the packaged unit under systemd (console: $cache/console.log, journal: $cache/journal.log)"
echo "systemd test: ok in $(($(date +%s) - start_s)) s"
