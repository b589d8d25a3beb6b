#!/usr/bin/env bash
# Builds the Debian package from the default build and checks it: its contents and their modes,
# the conffile, the binaries running from the unpacked tree, the unit (systemd-analyze verify,
# where available) and the man pages (rendered without warnings).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/wuxo_*_*.deb)
echo "package: $deb"

fail() { echo "package check failed: $*" >&2; exit 1; }

listing=$(dpkg-deb -c "$deb")
echo "$listing"
expect() {  # mode path
    grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "missing $1 $2"
}
expect -rwxr-xr-x usr/sbin/wuxo
expect -rwxr-xr-x usr/sbin/wuxoctl
expect -rw-r--r-- usr/lib/systemd/system/wuxo.service
expect -rw-r--r-- usr/share/man/man8/wuxo.8
expect -rw-r--r-- usr/share/man/man8/wuxoctl.8
expect -rw-r--r-- etc/default/wuxo
expect drwxr-xr-x common/tmp/wuxo/
[ "$(dpkg-deb -f "$deb" Package)" = wuxo ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libsqlite3-0 || fail "Depends lacks libsqlite3-0"
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx /etc/default/wuxo || fail "conffiles"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
[ "$(env -u VLK_ROOT "$tree/usr/sbin/wuxo" -f)" = /common/tmp/wuxo/ ] || fail "wuxo -f"
"$tree/usr/sbin/wuxoctl" --help | grep -q "status" || fail "wuxoctl --help"

for page in "$tree"/usr/share/man/man8/*.8; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    echo "man page renders without warnings: $(basename "$page")"
done

if command -v systemd-analyze >/dev/null; then
    # The unit as packaged, pointing at the unpacked binary (nothing is installed on this machine).
    sed "s#/usr/sbin/wuxo#$tree/usr/sbin/wuxo#" "$tree/usr/lib/systemd/system/wuxo.service" >"$tree/wuxo.service"
    out=$(systemd-analyze verify --man=no "$tree/wuxo.service" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    echo "unit verified: wuxo.service"
else
    echo "systemd-analyze not available: unit not verified"
fi
echo "package checks passed"
