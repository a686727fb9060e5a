#!/bin/sh
# Builds the Debian package from the build tree with CPack, as `make deb`
# does (without the dependency scan, stripping or compression, to stay quick),
# and checks its content: the file list with owners and modes, the paths in
# the unit, the conffiles, the maintainer scripts. Skipped where dpkg-deb is
# missing. Never installs the package; writes only to its temporary directory.
#
# Usage: package_test.sh BUILD_DIR
set -eu

build=$1
if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "dpkg-deb not installed: package not checked"
    exit 0
fi
tmp=$(mktemp -d /tmp/vantrel-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP PIPE

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF \
        -D CPACK_STRIP_FILES=OFF -D CPACK_DEBIAN_COMPRESSION_TYPE=none >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
set -- "$tmp"/out/vantrel_*.deb
[ -f "$1" ] || { echo "FAIL: no package in $tmp/out" >&2; exit 1; }
deb=$1

# The files, their owners and modes.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$tmp/actual"
sort -k3 >"$tmp/expected" <<'LIST'
-rw-r----- root/root ./etc/vantrel/vantrel.env
-rw-r--r-- root/root ./etc/vantrel/vantrel.yaml
-rw-r--r-- root/root ./usr/lib/systemd/system/vantrel.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/vantrel.conf
-rwxr-xr-x root/root ./usr/sbin/vantrel
-rw-r--r-- root/root ./usr/share/man/man8/vantrel.8.gz
LIST
if ! cmp -s "$tmp/expected" "$tmp/actual"; then
    fail "the package's files differ from the expected ones:"
    diff "$tmp/expected" "$tmp/actual" >&2 || true
fi

# The unit names the installed paths.
dpkg-deb -x "$deb" "$tmp/root"
unit=$tmp/root/usr/lib/systemd/system/vantrel.service
grep -qxF 'ExecStart=/usr/sbin/vantrel --config /etc/vantrel/vantrel.yaml' "$unit" ||
    fail "the unit does not start /usr/sbin/vantrel with /etc/vantrel/vantrel.yaml"
grep -qxF 'EnvironmentFile=-/etc/vantrel/vantrel.env' "$unit" || fail "the unit does not read /etc/vantrel/vantrel.env"
if grep -qF "$tmp" "$unit" || grep -q '_CPack_Packages' "$unit"; then fail "the unit names the staging directory"; fi

# dpkg keeps the operator's configuration: both files are conffiles.
dpkg-deb -e "$deb" "$tmp/control"
printf '/etc/vantrel/vantrel.yaml\n/etc/vantrel/vantrel.env\n' | cmp -s - "$tmp/control/conffiles" ||
    fail "conffiles is not the two configuration files: $(cat "$tmp/control/conffiles" 2>/dev/null)"
for script in postinst prerm postrm; do
    [ -x "$tmp/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$tmp/control/$script" || fail "$script has a syntax error"
done
grep -q 'adduser --quiet --system --group --no-create-home --home /var/lib/vantrel' "$tmp/control/postinst" ||
    fail "postinst does not create the system user"
grep -q '^Depends:.*adduser' "$tmp/control/control" || fail "the package does not depend on adduser"
grep -qx 'Package: vantrel' "$tmp/control/control" || fail "the package is not named vantrel"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package content ok"
