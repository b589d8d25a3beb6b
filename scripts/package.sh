#!/usr/bin/env bash
# Builds the Debian package (build-deb/wuxo_<version>_<arch>.deb) with Debian's build flags
# (dpkg-buildflags, hardening=+all) and checks it: its contents and their modes, the control
# fields (Depends from dpkg-shlibdeps), the conffile and maintainer scripts, the binaries running
# from the unpacked tree with relro, bindnow and fortified functions, the man pages rendered without
# warnings, lintian with no error and no warning, and the unit verified and rated by
# systemd-analyze security at an exposure of at most 2.0. Fails at the first check that does not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fail() { echo "package check failed: $*" >&2; exit 1; }

# The build: only the two programs and the files the package holds, in a directory of its own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=None -DWUXO_BENCH=OFF \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    "${launcher[@]}" >/dev/null
cmake --build build-deb --target wuxo wuxoctl packaged_files -j "${PACKAGE_JOBS:-2}"
rm -f build-deb/wuxo_*.deb
(cd build-deb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/wuxo_*_*.deb)
echo "package: $deb"

listing=$(dpkg-deb -c "$deb")
echo "$listing"
expect() {  # mode path
    grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "missing $1 $2"
}
expect -rwxr-xr-x usr/sbin/wuxo
expect -rwxr-xr-x usr/sbin/wuxoctl
expect -rw-r--r-- usr/lib/systemd/system/wuxo.service
expect -rw-r--r-- usr/lib/tmpfiles.d/wuxo.conf
expect -rw-r--r-- usr/lib/sysusers.d/wuxo.conf
expect -rw-r--r-- usr/share/man/man8/wuxo.8.gz
expect -rw-r--r-- usr/share/man/man8/wuxoctl.8.gz
expect -rw-r--r-- usr/share/doc/wuxo/copyright
expect -rw-r--r-- usr/share/doc/wuxo/changelog.gz
expect -rw-r--r-- usr/share/wuxo/wuxo-alerts.rules.yml
expect -rw-r--r-- etc/default/wuxo
! grep -q 'common/' <<<"$listing" || fail "the dump directory is made by tmpfiles.d, not shipped"

dpkg-deb -I "$deb" control
[ "$(dpkg-deb -f "$deb" Package)" = wuxo ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in 'libc6 (>= ' 'libstdc++6 (>= ' 'libgcc-s1 (>= ' libsqlite3-0 libgrpc++1.51 libgrpc29 libprotobuf32 \
    libabsl libudev1 libsgutils2 'systemd | systemd-standalone-sysusers | systemd-sysusers'; do
    grep -qF "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 5 ] || fail "the description has no extended part"
ctrl=$(mktemp -d)
tree=$(mktemp -d)
trap 'rm -rf "$ctrl" "$tree"' EXIT
dpkg-deb -e "$deb" "$ctrl"
grep -qx /etc/default/wuxo "$ctrl/conffiles" || fail "conffiles"
for script in postinst prerm postrm; do
    [ "$(stat -c %a "$ctrl/$script")" = 755 ] || fail "$script is not mode 755"
    sh -n "$ctrl/$script" || fail "$script does not parse"
done
grep -q "deb-systemd-helper enable 'wuxo.service'" "$ctrl/postinst" || fail "postinst does not enable the unit"
grep -q "_dh_action=restart" "$ctrl/postinst" || fail "postinst does not restart on upgrade"
grep -q "systemd-sysusers .* wuxo.conf" "$ctrl/postinst" || fail "postinst makes no system user"
grep -q "deb-systemd-invoke stop 'wuxo.service'" "$ctrl/prerm" || fail "prerm does not stop the unit on removal"
grep -q "deb-systemd-helper purge 'wuxo.service'" "$ctrl/postrm" || fail "postrm does not purge"

dpkg-deb -x "$deb" "$tree"

# The maintainer scripts run by dpkg's rules into the unpacked tree (DPKG_ROOT): the system user
# in group disk, the dumps' group, the directories with their owners, the unit enabled; purge takes the enablement
# and the state directory away. (Starting and stopping need a running systemd, which this machine
# may not have: the scripts skip them without /run/systemd/system, as on any such machine.)
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$tree/etc/passwd"
printf 'root:x:0:\ndisk:x:6:\n' >"$tree/etc/group"
maint() {  # script args...
    DPKG_ROOT="$tree" DPKG_MAINTSCRIPT_PACKAGE=wuxo DPKG_MAINTSCRIPT_NAME="$1" sh "$ctrl/$1" "${@:2}" >/dev/null
}
maint postinst configure
grep -qE '^wuxo:x:[0-9]+:6:.*:/var/lib/wuxo:/usr/sbin/nologin$' "$tree/etc/passwd" || fail "no system user wuxo in group disk"
uid=$(awk -F: '$1 == "wuxo" { print $3 }' "$tree/etc/passwd")
for dir in var/lib/wuxo var/lib/wuxo/metrics; do
    [ "$(stat -c %u:%g "$tree/$dir")" = "$uid:6" ] || fail "/$dir is not wuxo's, in group disk"
done
# The dumps' directory belongs to the support staff's group, which every dump inherits.
dumps_gid=$(awk -F: '$1 == "wuxo-dumps" { print $3 }' "$tree/etc/group")
[ -n "$dumps_gid" ] || fail "no group wuxo-dumps"
[ "$(stat -c %u:%g:%a "$tree/common/tmp/wuxo")" = "$uid:$dumps_gid:2750" ] ||
    fail "/common/tmp/wuxo is not wuxo's, mode 2750 in group wuxo-dumps: $(stat -c %u:%g:%a "$tree/common/tmp/wuxo")"
[ -L "$tree/etc/systemd/system/multi-user.target.wants/wuxo.service" ] || fail "the unit is not enabled"
maint postinst configure 2.0.0  # an upgrade
maint prerm remove
maint postrm remove
maint postrm purge
[ ! -e "$tree/etc/systemd/system/multi-user.target.wants/wuxo.service" ] || fail "purge left the unit enabled"
[ ! -e "$tree/var/lib/wuxo" ] || fail "purge left /var/lib/wuxo"
echo "maintainer scripts: user, directories, enablement; purge"
[ "$(env -u VLK_ROOT "$tree/usr/sbin/wuxo" -f)" = /common/tmp/wuxo/ ] || fail "wuxo -f"
"$tree/usr/sbin/wuxoctl" --help | grep -q "status" || fail "wuxoctl --help"
"$tree/usr/sbin/wuxoctl" --version | grep -q "^wuxoctl 2.0" || fail "wuxoctl --version"
for bin in wuxo wuxoctl; do
    elf=$(readelf -W -d -l -s "$tree/usr/sbin/$bin")
    grep -q GNU_RELRO <<<"$elf" || fail "$bin: no relro"
    grep -qE 'FLAGS.*BIND_NOW' <<<"$elf" || fail "$bin: no bindnow"
    grep -q '__[a-z]*_chk' <<<"$elf" || fail "$bin: no fortified functions"
    grep -q 'Type: *DYN\|DYN (Position-Independent' < <(readelf -h "$tree/usr/sbin/$bin") || fail "$bin: not PIE"
done
echo "binaries run, with relro, bindnow, fortify and PIE"

for page in "$tree"/usr/share/man/man8/*.8.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    echo "man page renders without warnings: $(basename "$page")"
done

# lintian: no error and no warning (overrides, each with its reason, only where the system's
# fixed paths demand them).
echo "lintian $(lintian --version | awk '{print $2}'):"
lintian_out=$(lintian --fail-on error,warning --display-level '>=pedantic' --show-overrides "$deb" 2>&1) ||
    { echo "$lintian_out"; fail "lintian"; }
echo "${lintian_out:-(nothing to say)}"

# The unit as packaged, pointing at the unpacked binary (nothing is installed on this machine).
sed "s#/usr/sbin/wuxo#$tree/usr/sbin/wuxo#" "$tree/usr/lib/systemd/system/wuxo.service" >"$tree/wuxo.service"
out=$(systemd-analyze verify --man=no "$tree/wuxo.service" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
echo "unit verified: wuxo.service"
security=$(systemd-analyze security --offline=true --threshold=20 "$tree/wuxo.service" 2>&1) ||
    { echo "$security"; fail "systemd-analyze security: exposure above 2.0"; }
grep -E '✗|Overall' <<<"$security"
echo "package checks passed"
