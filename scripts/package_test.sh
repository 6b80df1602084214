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
set -eEuo pipefail
# A command that fails stops the script: it says which, and where.
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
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
./etc/default/vok-sim-server 640
./etc/default/vok_module 600
./etc/init.d/vok_module 755
./etc/logrotate.d/vok_module 644
./etc/vok_module.conf 644
./usr/bin/vok-ctl 755
./usr/bin/vok-sim-server 755
./usr/bin/vok-syscfg-server 755
./usr/bin/vok-tel-sim 755
./usr/lib/systemd/system/vok-sim-server.service 644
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
./usr/share/doc/vok-sim-tools/README.md 644
./usr/share/doc/vok-sim-tools/changelog.gz 644
./usr/share/doc/vok-sim-tools/copyright 644
./usr/share/lintian/overrides/vok-module 644
./usr/share/lintian/overrides/vok-sim-tools 644
./usr/share/man/man1/vok-ctl.1.gz 644
./usr/share/man/man1/vok-sim-server.1.gz 644
./usr/share/man/man1/vok-syscfg-server.1.gz 644
./usr/share/man/man1/vok-tel-sim.1.gz 644
./usr/share/man/man8/vok_module.8.gz 644
./usr/share/vok_module/vok_module.lua 644
EOF
}

# The part of expected_tree that a package holds: vok-sim-tools the SIM
# server's and the simulators' files, vok-module the rest.
tools_files='vok-sim-server|vok-tel-sim|vok-syscfg-server|vok-sim-tools'
expected_files_of() {
  if [ "$1" = vok-sim-tools ]; then
    expected_tree | grep -E "$tools_files"
  else
    expected_tree | grep -Ev "$tools_files"
  fi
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
# belongs in a file (all but --help, --version, --check and --check-user),
# commented out.
check_example_conf() {
  local conf=$1 bin=$2 opt n=0
  for opt in $("$bin" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    opt=${opt#--}
    case "$opt" in help|version|check|check-user) continue ;; esac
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
  # Its own user, in dialout for the serial ports; reload by SIGHUP; skipped
  # (not failed) without a key.
  grep -qx 'User=_vok' "$unit" || fail "User= of $unit"
  grep -qx 'SupplementaryGroups=dialout' "$unit" || fail "SupplementaryGroups= of $unit"
  grep -qx 'ExecReload=/bin/sh -c .kill -HUP "\$\$MAINPID".' "$unit" || fail "ExecReload= of $unit"
  grep -q '^ExecCondition=/bin/sh -c .*\$\${VOK_KEY}' "$unit" || fail "ExecCondition= of $unit"
  grep -qx 'ExecStart=/usr/bin/vok-sim-server --no-stdin $VOK_SIM_SERVER_OPTS' \
    "$root/usr/lib/systemd/system/vok-sim-server.service" || fail "ExecStart of vok-sim-server.service"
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
  # With the service gone (the package removed, the script kept, which
  # systemd makes a unit of) every action but status succeeds doing nothing.
  local action rc
  for action in start stop restart reload force-reload; do
    rc=0
    VOK_DAEMON=$work/absent sh "$root/etc/init.d/vok_module" $action >"$work/absent.out" 2>&1 || rc=$?
    [ "$rc" = 0 ] && [ ! -s "$work/absent.out" ] ||
      fail "init script $action without the service: status $rc, \"$(cat "$work/absent.out")\""
  done
  rc=0
  VOK_DAEMON=$work/absent sh "$root/etc/init.d/vok_module" status >/dev/null 2>&1 || rc=$?
  [ "$rc" = 4 ] || fail "init script status without the service: $rc, not 4"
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
# stand-in there), and a private /etc/passwd and /etc/group that hold the
# service's user _vok, in dialout (its HOME and root's in the private /tmp).  The paths of the installed tree stand
# in for /usr/sbin and /etc/default through the script's VOK_DAEMON and
# VOK_DEFAULTS.  The run under /bin/sh starts with SIGHUP ignored, as under
# nohup; the logrotate file is run on the log file of the running service.
check_init_script() {
  local root=$1
  exec 5<"$root/etc/logrotate.d/vok_module" 6<"$top/scripts/ns.sh" 7<"$root/usr/sbin/vok_module" \
    8<"$root/etc/init.d/vok_module" 9<"$top/scripts/init_script_test.sh"
  in_namespaces bash -eEuo pipefail -c '
    trap '"'"'echo "FAILED: the init script checks, line $LINENO: $BASH_COMMAND" >&2'"'"' ERR
    ip link set lo up
    . /proc/self/fd/6
    mount -t tmpfs none /tmp
    mount -t tmpfs none /run
    own_dev log
    passwd=$(cat /etc/passwd) group=$(cat /etc/group)
    own_etc passwd group
    # Both HOMEs in the private /tmp: no options file of the machine is read.
    printf "%s\n_vok:x:64990:64990::/tmp/vokhome:/usr/sbin/nologin\n" "$passwd" |
      sed "s|^root:\([^:]*:[^:]*:[^:]*:[^:]*\):[^:]*:|root:\1:/tmp/roothome:|" >/etc/passwd
    printf "%s\n_vok:x:64990:\n" "$group" | sed "s/^\(dialout:[^:]*:[0-9]*:\)\(.\)/\1_vok,\2/; s/^\(dialout:[^:]*:[0-9]*:\)$/\1_vok/" >/etc/group
    cp /proc/self/fd/5 /tmp/logrotate.conf
    cp /proc/self/fd/7 /tmp/vok_module; cp /proc/self/fd/8 /tmp/init
    cp /proc/self/fd/9 /tmp/init_script_test.sh
    chmod 755 /tmp/vok_module /tmp/init
    nohup bash /tmp/init_script_test.sh /bin/sh "" </dev/null 2>&1
    if command -v busybox >/dev/null; then
      mkdir /tmp/bb
      for applet in cat chmod chown grep id kill mkdir rm setsid sleep start-stop-daemon stat tail wc; do
        ln -s "$(command -v busybox)" /tmp/bb/$applet
      done
      bash /tmp/init_script_test.sh "busybox sh" /tmp/bb
    fi
  ' >"$work/init.out" 2>&1 || { cat "$work/init.out" >&2; fail "init script"; }
  exec 5<&- 6<&- 7<&- 8<&- 9<&-
  cat "$work/init.out"
}

# scripts/systemd_test.sh takes the Debian mirror from the machine's apt
# sources in either form (a one-line sources.list, as debootstrap writes
# it, or deb822 .sources), and says so when none is configured: three apt
# configurations of the test's own (APT_CONFIG), none of the machine's.
check_mirror_lookup() {
  local d=$work/apt got rc
  mkdir -p "$d/parts" "$d/none"
  printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' "$d/sources.list" "$d/none" >"$d/one-line.conf"
  printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' "$d/absent.list" "$d/parts" >"$d/deb822.conf"
  printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' "$d/absent.list" "$d/none" >"$d/none.conf"
  echo 'deb http://one-line.example/debian bookworm main' >"$d/sources.list"
  printf 'Types: deb\nURIs: http://deb822.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n' \
    >"$d/parts/debian.sources"
  got=$(APT_CONFIG=$d/one-line.conf bash scripts/systemd_test.sh --mirror) || fail "the one-line sources.list: no mirror"
  [ "$got" = http://one-line.example/debian/ ] || fail "the one-line sources.list gave the mirror \"$got\""
  got=$(APT_CONFIG=$d/deb822.conf bash scripts/systemd_test.sh --mirror) || fail "the .sources file: no mirror"
  [ "$got" = http://deb822.example/debian/ ] || fail "the .sources file gave the mirror \"$got\""
  rc=0
  got=$(APT_CONFIG=$d/none.conf bash scripts/systemd_test.sh --mirror 2>&1) || rc=$?
  [ "$rc" = 1 ] && echo "$got" | grep -q 'no Debian bookworm mirror' ||
    fail "no sources: status $rc, \"$got\""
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
  check_mirror_lookup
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

# Debian's hardening, read from a program as hardening-check does: PIE,
# RELRO, BIND_NOW, the stack protector, and (FORTIFY) the checked variants
# of the C library's calls where the program makes any (given as $2).
check_hardening() {
  local elf=$1 name=$2 fortify=$3 h
  h=$(readelf -hW "$elf")
  echo "$h" | grep -Eq 'Type: +DYN' || fail "$name is not PIE"
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
  readelf -dW "$elf" | grep -Eq 'FLAGS.*(BIND_NOW| NOW)' || fail "$name is not linked with -z now"
  readelf --dyn-syms -W "$elf" >"$work/dynsyms"
  grep -q '__stack_chk_fail' "$work/dynsyms" || fail "$name has no stack protector"
  if [ "$fortify" = yes ]; then
    grep -Eq '__[a-z_]+_chk(@| |$)' "$work/dynsyms" || fail "$name calls no checked (fortified) function"
  fi
}

# The fields, files, conffiles, programs and lintian of one package.
check_deb_package() {
  local deb=$1 package=$2 arch=$3 conffiles=$4
  local dir=$work/$package
  [ -f "$deb" ] || fail "no $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "Package of $deb"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version of $deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture of $deb"
  # File list: the package's part of the tree of an install, with the same
  # modes, owned by root.
  dpkg-deb -c "$deb" >"$work/list"
  expected_files_of "$package" >"$work/expected"
  awk '$1 ~ /^-/ { print $6, $1, $2 }' "$work/list" | sort | while read -r path perm owner; do
    [ "$owner" = root/root ] || fail "$path in $deb is owned by $owner"
    m=0; i=1
    for bit in 256 128 64 32 16 8 4 2 1; do
      [ "${perm:$i:1}" = - ] || m=$((m + bit)); i=$((i + 1)); done
    printf '%s %o\n' "$path" "$m"
  done >"$work/found"
  same_or_fail "the file list of $deb" "$work/expected" "$work/found"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
  printf '%s\n' $conffiles >"$work/expected"
  same_or_fail "the conffiles of $deb" "$work/expected" "$work/conffiles"
  # Every program: the package's machine, hardened.
  mkdir -p "$dir"
  dpkg-deb -x "$deb" "$dir"
  local elf fortify
  for elf in "$dir"/usr/sbin/* "$dir"/usr/bin/*; do
    [ -f "$elf" ] || continue
    [ "$(elf_kind "$elf")" = "$arch" ] || fail "${elf#"$dir"} in $deb is $(elf_kind "$elf")"
    fortify=no
    [ "${elf##*/}" = vok_module ] && fortify=yes
    check_hardening "$elf" "${elf#"$dir"} in $deb" "$fortify"
  done
  check_lintian "$deb"
}

cmd_deb() {
  local build=$1 arch=$2 deb tools
  rm -f "$build"/vok-module_*.deb "$build"/vok-sim-tools_*.deb
  (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack in $build"; }
  deb=$build/vok-module_${version}_$arch.deb
  tools=$build/vok-sim-tools_${version}_$arch.deb
  check_deb_package "$deb" vok-module "$arch" \
    "/etc/vok_module.conf /etc/default/vok_module /etc/init.d/vok_module /etc/logrotate.d/vok_module"
  check_deb_package "$tools" vok-sim-tools "$arch" /etc/default/vok-sim-server
  # The gateway's package needs the C library alone; the simulators' may
  # need more (libpcsclite, natively), and take the files they had in
  # vok-module up to 1.1.0.
  dpkg-deb -f "$deb" Depends | grep -Eqx 'libc6 \(>= 2\.[0-9]+\)' ||
    fail "Depends of $deb: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -f "$tools" Depends | grep -Eq '(^|, )libc6 \(>= 2\.[0-9]+\)' || fail "Depends of $tools"
  [ "$(dpkg-deb -f "$tools" Replaces)" = "vok-module (<< $version)" ] || fail "Replaces of $tools"
  [ "$(dpkg-deb -f "$tools" Breaks)" = "vok-module (<< $version)" ] || fail "Breaks of $tools"
  # Stack-clash probes leave no mark in a program: the build's flags say.
  grep -q -- '-fstack-clash-protection' "$build/build.ninja" || fail "$build is built without -fstack-clash-protection"
  [ "$arch" = amd64 ] && deb_install_in_root "$deb" "$tools"
  echo "deb $arch: fields, file lists, conffiles, machine, hardening, lintian: ok" \
    "(vok-module: $(dpkg-deb -f "$deb" Depends); vok-sim-tools: $(dpkg-deb -f "$tools" Depends))"
}

# Install, upgrade, remove and purge in a root of its own, maintainer
# scripts and a running service included: scripts/deb_lifecycle_test.sh,
# in private namespaces.
deb_install_in_root() {
  local deb=$1 tools=$2
  exec 7<"$tools" 8<"$deb" 9<"$top/scripts/deb_lifecycle_test.sh"
  in_namespaces bash -euo pipefail -c '
    ip link set lo up
    mount -t tmpfs none /tmp
    cp /proc/self/fd/7 /tmp/tools.deb
    cp /proc/self/fd/8 /tmp/vok.deb
    cp /proc/self/fd/9 /tmp/deb_lifecycle_test.sh
    mkdir /tmp/root
    bash /tmp/deb_lifecycle_test.sh /tmp/vok.deb /tmp/root /tmp/tools.deb
  ' >"$work/deb.out" 2>&1 || { cat "$work/deb.out" >&2; fail "the package's install, upgrade and removal"; }
  exec 7<&- 8<&- 9<&-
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
