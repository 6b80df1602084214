#!/usr/bin/env bash
# Checks of what goes onto a gateway, run by scripts/test.sh:
#   package_test.sh install BUILD         cmake --install into a DESTDIR: the tree, the
#                                         modes, the /etc files, the man pages, and the
#                                         init script starting and stopping the service
#   package_test.sh deb BUILD ARCH        cpack: the .deb's fields, file list and
#                                         conffiles; an amd64 one is installed, removed
#                                         and purged in a throw-away root (dpkg --root)
#   package_test.sh static BUILD [DYN]    the static ARM service under qemu-arm without
#                                         -L: --version, and the SIM server's name
#                                         from /etc/hosts and from a name server;
#                                         DYN, a dynamic ARM build, must fail there
# Needs root (or a user namespace) for the private namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
. scripts/ns.sh
version=$(sed -n 's/^project(vok_module VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

fail() { echo "FAILED: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What a gateway gets below / with the prefix /usr: path and mode.
expected_tree() {
  cat <<'EOF'
./etc/default/vok_module 600
./etc/init.d/vok_module 755
./etc/vok_module.conf 644
./usr/bin/vok-ctl 755
./usr/bin/vok-sim-server 755
./usr/bin/vok-syscfg-server 755
./usr/bin/vok-tel-sim 755
./usr/lib/systemd/system/vok_module.service 644
./usr/sbin/vok_module 755
./usr/share/doc/vok-module/CHANGELOG.md 644
./usr/share/doc/vok-module/README.md 644
./usr/share/doc/vok-module/changelog.gz 644
./usr/share/doc/vok-module/copyright 644
./usr/share/doc/vok-module/examples/vok-module.nft 644
./usr/share/doc/vok-module/examples/wireguard-gateway.conf 644
./usr/share/doc/vok-module/examples/wireguard-server.conf 644
./usr/share/doc/vok-module/inittab 644
./usr/share/lintian/overrides/vok-module 644
./usr/share/man/man1/vok-ctl.1.gz 644
./usr/share/man/man1/vok-sim-server.1.gz 644
./usr/share/man/man1/vok-syscfg-server.1.gz 644
./usr/share/man/man1/vok-tel-sim.1.gz 644
./usr/share/man/man8/vok_module.8.gz 644
./usr/share/vok_module/vok_module.lua 644
EOF
}

same_or_fail() {  # what, expected file, actual file
  diff -u "$2" "$3" >&2 || fail "$1 differs from what is expected (- expected, + found)"
}

# Every page renders without a warning, in groff and in man.
check_man_pages() {
  local page out
  for page in "$1"/usr/share/man/man*/*; do
    out=$(zcat "$page" | groff -ww -z -man 2>&1) || fail "groff on $page"
    [ -z "$out" ] || fail "groff warns on $page: $out"
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man on $page"
    [ -z "$out" ] || fail "man warns on $page: $out"
    zcat "$page" | grep -q "vok_module $version" || fail "$page does not carry version $version"
    # gzip -9n: no name and no time stamp in the header.
    [ "$(od -An -tu1 -j4 -N4 "$page" | tr -d ' ')" = 0000 ] || fail "$page carries a time stamp"
  done
}

# The example configuration names every option of the service's table that
# belongs in a file (all but --help, --version and --check), commented out.
check_example_conf() {
  local conf=$1 bin=$2 opt n=0
  for opt in $("$bin" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    opt=${opt#--}
    case "$opt" in help|version|check) continue ;; esac
    grep -Eq "^#$opt(=|\$)" "$conf" || fail "$conf does not list the option $opt"
    n=$((n + 1))
  done
  [ "$n" -ge 5 ] || fail "found only $n options in $bin --help"
  # Nothing in it is switched on: every line is blank or a comment.
  if grep -Ev '^(#|$)' "$conf"; then fail "$conf sets something"; fi
}

check_start_files() {
  local root=$1 unit=$1/usr/lib/systemd/system/vok_module.service
  grep -qx 'ExecStart=/usr/sbin/vok_module --defaults /etc/default/vok_module $VOK_MODULE_OPTS' "$unit" ||
    fail "ExecStart of $unit"
  grep -qx 'Restart=on-failure' "$unit" || fail "Restart= of $unit"
  # A refused start (255) is not started again for ever.
  grep -qx 'RestartPreventExitStatus=255' "$unit" || fail "RestartPreventExitStatus= of $unit"
  grep -qx 'EnvironmentFile=-/etc/default/vok_module' "$unit" || fail "EnvironmentFile= of $unit"
  grep -qx 'RuntimeDirectory=vok_module' "$unit" || fail "RuntimeDirectory= of $unit"
  # /tmp is where the telephony process meets the service: never private.
  if grep -q '^PrivateTmp=yes' "$unit"; then fail "$unit makes /tmp private"; fi
  # The sandbox, rated by systemd itself: 2.5 at most (on its 0-10 scale).
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze security --offline=true --threshold=25 "$unit" >"$work/security" 2>&1 ||
      { cat "$work/security" >&2; fail "systemd-analyze rates $unit above 2.5"; }
    echo "unit: $(grep -o 'Overall exposure level.*' "$work/security")"
  else
    fail "no systemd-analyze to rate $unit (scripts/deps.sh installs it)"
  fi
  grep -qx 'DAEMON=${VOK_DAEMON:-/usr/sbin/vok_module}' "$root/etc/init.d/vok_module" ||
    fail "DAEMON of the init script"
  sh -n "$root/etc/init.d/vok_module" || fail "init script syntax"
  grep -q '^#   ::respawn:/etc/init.d/vok_module foreground$' "$root/usr/share/doc/vok-module/inittab" ||
    fail "respawn line of the inittab example"
  local name
  for name in TELPORT VOK_SVR VOK_ID VOK_KEY RMSIM VOK_MODULE_OPTS; do
    grep -q "^#$name=" "$root/etc/default/vok_module" || fail "/etc/default/vok_module lacks $name"
  done
}

# Runs "$@" in private mount and network namespaces (a user namespace too
# when not root), with /tmp covered by an empty tmpfs; the files the command
# needs are handed over as open descriptors, since the cover hides $work.
in_namespaces() {
  local ns=(unshare --mount --net --propagation private)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --net --propagation private)
  "${ns[@]}" "$@"
}

# The installed init script, with the installed service, under the
# machine's /bin/sh and (where busybox is installed) under busybox's ash
# and applets, as on a gateway: scripts/init_script_test.sh, in private
# namespaces with /tmp, /run and /dev of their own (the system log a
# stand-in there).  The paths of the installed tree stand in for /usr/sbin
# and /etc/default through the script's VOK_DAEMON and VOK_DEFAULTS.
check_init_script() {
  local root=$1
  exec 6<"$top/scripts/ns.sh" 7<"$root/usr/sbin/vok_module" 8<"$root/etc/init.d/vok_module" \
    9<"$top/scripts/init_script_test.sh"
  in_namespaces bash -euo pipefail -c '
    ip link set lo up
    . /proc/self/fd/6
    mount -t tmpfs none /tmp
    mount -t tmpfs none /run
    own_dev log
    cp /proc/self/fd/7 /tmp/vok_module; cp /proc/self/fd/8 /tmp/init
    cp /proc/self/fd/9 /tmp/init_script_test.sh
    chmod 755 /tmp/vok_module /tmp/init
    bash /tmp/init_script_test.sh /bin/sh ""
    if command -v busybox >/dev/null; then
      mkdir /tmp/bb
      for applet in cat chmod grep mkdir rm setsid sleep stat tail wc; do
        ln -s "$(command -v busybox)" /tmp/bb/$applet
      done
      bash /tmp/init_script_test.sh "busybox sh" /tmp/bb
    fi
  ' >"$work/init.out" 2>&1 || { cat "$work/init.out" >&2; fail "init script"; }
  exec 6<&- 7<&- 8<&- 9<&-
  cat "$work/init.out"
}

cmd_install() {
  local build=$1 root=$work/root other=$work/opt
  DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
  expected_tree >"$work/expected"
  (cd "$root" && find . -type f -printf '%p %m\n' | sort) >"$work/found"
  same_or_fail "the installed tree" "$work/expected" "$work/found"
  [ "$("$root/usr/sbin/vok_module" --version)" = "vok_module $version" ] || fail "--version"
  grep -q "^## $version\$" "$root/usr/share/doc/vok-module/CHANGELOG.md" || fail "CHANGELOG has no $version"
  zcat "$root/usr/share/doc/vok-module/changelog.gz" | head -1 | grep -q "^vok-module ($version) " ||
    fail "changelog.gz does not begin with $version"
  check_man_pages "$root"
  check_example_conf "$root/etc/vok_module.conf" "$root/usr/sbin/vok_module"
  check_start_files "$root"
  check_init_script "$root"
  # Another prefix: the programs move, the unit and init script follow,
  # the files the service reads by fixed path stay in /etc.
  DESTDIR=$other cmake --install "$build" --prefix /opt/vok >/dev/null
  [ -x "$other/opt/vok/sbin/vok_module" ] || fail "--prefix /opt/vok: no sbin/vok_module"
  [ -f "$other/etc/vok_module.conf" ] || fail "--prefix /opt/vok: no /etc/vok_module.conf"
  grep -qx 'ExecStart=/opt/vok/sbin/vok_module --defaults /etc/default/vok_module $VOK_MODULE_OPTS' \
    "$other/opt/vok/lib/systemd/system/vok_module.service" || fail "--prefix /opt/vok: ExecStart"
  grep -qx 'DAEMON=${VOK_DAEMON:-/opt/vok/sbin/vok_module}' "$other/etc/init.d/vok_module" ||
    fail "--prefix /opt/vok: DAEMON"
  echo "install: tree, modes, man pages, /etc files, init script: ok"
}

# The machine word of a package's service: what `readelf -h` says.
elf_kind() {
  local h
  h=$(readelf -h "$1")
  case "$h" in
    *"X86-64"*) echo amd64 ;;
    *"ARM"*"hard-float"*) echo armhf ;;
    *"ARM"*"soft-float"*) echo armel ;;
    *) echo unknown ;;
  esac
}

cmd_deb() {
  local build=$1 arch=$2 deb
  (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack in $build"; }
  deb=$build/vok-module_${version}_$arch.deb
  [ -f "$deb" ] || fail "no $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = vok-module ] || fail "Package of $deb"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version of $deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture of $deb"
  dpkg-deb -f "$deb" Depends | grep -Eq '^libc6 \(>= 2\.[0-9]+\)' || fail "Depends of $deb"
  # File list: the tree of an install, with the same modes, owned by root.
  dpkg-deb -c "$deb" >"$work/list"
  expected_tree >"$work/expected"
  awk '$1 ~ /^-/ { print $6, $1, $2 }' "$work/list" | sort | while read -r path perm owner; do
    [ "$owner" = root/root ] || fail "$path in $deb is owned by $owner"
    m=0; i=1
    for bit in 256 128 64 32 16 8 4 2 1; do
      [ "${perm:$i:1}" = - ] || m=$((m + bit)); i=$((i + 1)); done
    printf '%s %o\n' "$path" "$m"
  done >"$work/found"
  same_or_fail "the file list of $deb" "$work/expected" "$work/found"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
  printf '%s\n' /etc/vok_module.conf /etc/default/vok_module /etc/init.d/vok_module >"$work/expected"
  same_or_fail "the conffiles of $deb" "$work/expected" "$work/conffiles"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/vok_module >"$work/service"
  [ "$(elf_kind "$work/service")" = "$arch" ] || fail "the service in $deb is $(elf_kind "$work/service")"
  check_lintian "$deb"
  [ "$arch" = amd64 ] && deb_install_in_root "$deb"
  echo "deb $arch: fields, file list, conffiles, machine, lintian: ok ($(dpkg-deb -f "$deb" Depends))"
}

# Install, upgrade, remove and purge in a root of its own, maintainer
# scripts and a running service included: scripts/deb_lifecycle_test.sh,
# in private namespaces.
deb_install_in_root() {
  local deb=$1
  exec 8<"$deb" 9<"$top/scripts/deb_lifecycle_test.sh"
  in_namespaces bash -euo pipefail -c '
    ip link set lo up
    mount -t tmpfs none /tmp
    cp /proc/self/fd/8 /tmp/vok.deb
    cp /proc/self/fd/9 /tmp/deb_lifecycle_test.sh
    mkdir /tmp/root
    bash /tmp/deb_lifecycle_test.sh /tmp/vok.deb /tmp/root
  ' >"$work/deb.out" 2>&1 || { cat "$work/deb.out" >&2; fail "the package's install, upgrade and removal"; }
  exec 8<&- 9<&-
  cat "$work/deb.out"
}

# lintian: no error.  The warnings it may give are told.
check_lintian() {
  local deb=$1
  command -v lintian >/dev/null || fail "no lintian (scripts/deps.sh installs it)"
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
  if grep -q '^E: ' "$work/lintian"; then
    cat "$work/lintian" >&2
    fail "lintian finds errors in $deb"
  fi
  grep '^W: ' "$work/lintian" | sed 's/^/  lintian /' || true
}

# A small name server for the static build's test: answers every A query
# with 127.0.0.88 (and says so on standard output once it listens).
dns_stand_in() {
  /usr/bin/python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("listening", flush=True)
while True:
    q, peer = s.recvfrom(512)
    end = 12
    while q[end]: end += q[end] + 1
    question = q[12:end + 5]
    qtype = struct.unpack(">H", q[end + 1:end + 3])[0]
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.88")
    flags = 0x8180
    s.sendto(q[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0) + question + answers, peer)
'
}

cmd_static() {
  local build=$1 dyn=${2:-} bin=$1/vok_module
  unset QEMU_LD_PREFIX
  file -L "$bin" | grep -q "statically linked" || fail "$bin is not static: $(file -L "$bin")"
  local qemu=(/usr/bin/qemu-arm -cpu arm926)
  [ "$("${qemu[@]}" "$bin" --version)" = "vok_module $version" ] || fail "static --version under qemu-arm"
  if [ -n "$dyn" ] && "${qemu[@]}" "$dyn/vok_module" --version >/dev/null 2>&1; then
    fail "the dynamic build ran without -L too: the check proves nothing"
  fi
  # The SIM server's name from the C library inside the binary: once from
  # /etc/hosts (an alias, which the service's own first-name match passes
  # over to gethostbyname) and once from a name server (resolv.conf), each
  # bound over the machine's in a private namespace.  nsswitch.conf names
  # dns alone, and the stand-in answers every name: the alias still comes
  # from the file only because the static build pins "files dns".
  export -f dns_stand_in own_etc own_dir
  exec 7<"$bin"
  in_namespaces bash -euo pipefail -c '
    ip link set lo up
    mount -t tmpfs none /tmp
    mount -t tmpfs none /run
    cp /proc/self/fd/7 /tmp/vok_module
    # The name-service files are the test'"'"'s own, in a private /etc.
    own_etc hosts resolv.conf nsswitch.conf
    echo "127.0.0.77 sim-a.example vok-sim.example" >/etc/hosts
    echo "nameserver 127.0.0.1" >/etc/resolv.conf
    echo "hosts: dns" >/etc/nsswitch.conf
    # The stand-in in a process group of its own (job control), so that
    # it ends with the group whatever way this shell ends.
    set -m
    dns_stand_in >/tmp/dns.out &
    dns=$!
    set +m
    trap "kill -TERM -- -$dns 2>/dev/null || true" EXIT
    for i in $(seq 100); do grep -q listening /tmp/dns.out && break; sleep 0.1; done
    resolves() {  # name, expected address
      rm -f /tmp/log
      TELPORT=1 VOK_SVR=$1:56011 VOK_KEY=k RMSIM=2 /usr/bin/qemu-arm -cpu arm926 /tmp/vok_module 2>/tmp/log &
      local pid=$! i
      for i in $(seq 300); do
        grep -q "server ip: " /tmp/log && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
      done
      kill -TERM $pid 2>/dev/null || true
      local rc=0
      wait $pid || rc=$?
      grep -q "server ip: $2:56011\$" /tmp/log || { echo "$1: no \"server ip: $2\" line:"; cat /tmp/log; return 1; }
      [ $rc -eq 0 ] || { echo "$1: exit status $rc after SIGTERM"; cat /tmp/log; return 1; }
      echo "$1 -> $2"
    }
    resolves vok-sim.example 127.0.0.77
    resolves vok-dns.example 127.0.0.88
    kill -TERM -- -$dns
    wait $dns || true
    trap - EXIT
  ' >"$work/static.out" 2>&1 || { cat "$work/static.out" >&2; fail "static build: name resolution"; }
  exec 7<&-
  echo "static ARM service under qemu-arm without -L: --version, $(paste -sd, "$work/static.out"): ok"
}

case "${1:-}" in
  install) cmd_install "$2" ;;
  deb) cmd_deb "$2" "$3" ;;
  static) cmd_static "$2" "${3:-}" ;;
  *) sed -n '2,14p' "$0" >&2; exit 2 ;;
esac
