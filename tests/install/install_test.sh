#!/bin/sh
# Installs the build tree into scratch directories, as `make install` and the
# Debian package do, and checks what lands where: the files and their modes,
# the paths written into the systemd unit for each prefix, an existing
# configuration left alone by a second installation, and, where the tools
# exist, `systemd-analyze verify` on the unit and groff on the manual page.
# Never writes outside its temporary directory.
#
# Usage: install_test.sh BUILD_DIR
set -eu

build=$1
tmp=$(mktemp -d /tmp/vantrel-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP PIPE

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# install_into DESTDIR PREFIX: the service component, as `make install` does.
install_into() {
    if ! DESTDIR=$1 cmake --install "$build" --prefix "$2" --component service >"$tmp/install.log" 2>&1; then
        cat "$tmp/install.log" >&2
        echo "FAIL: cmake --install --prefix $2" >&2
        exit 1
    fi
}

# has_line FILE LINE: FILE has LINE exactly.
has_line() {
    grep -qxF -- "$2" "$1" || fail "$(basename "$1") lacks the line: $2"
}

# check_layout ROOT PREFIX CONFDIR: the files of one installation.
check_layout() {
    local root=$1 prefix=$2 confdir=$3 sbin unitdir unit f line
    sbin=$prefix/sbin
    unitdir=$prefix/lib/systemd/system
    for f in "$sbin/vantrel" "$prefix/share/man/man8/vantrel.8.gz" "$unitdir/vantrel.service" \
             "$prefix/lib/sysusers.d/vantrel.conf" "$confdir/vantrel.yaml" "$confdir/vantrel.env"; do
        echo "$f"
    done | sort >"$tmp/expected"
    (cd "$root" && find . -type f -o -type l) | sed 's|^\.||' | sort >"$tmp/actual"
    if ! cmp -s "$tmp/expected" "$tmp/actual"; then
        fail "installed files under $prefix differ from the expected ones:"
        diff "$tmp/expected" "$tmp/actual" >&2 || true
    fi
    [ -x "$root$sbin/vantrel" ] || fail "$sbin/vantrel is not executable"
    [ "$(stat -c %a "$root$confdir/vantrel.yaml")" = 644 ] || fail "vantrel.yaml mode is not 644"
    [ "$(stat -c %a "$root$confdir/vantrel.env")" = 640 ] || fail "vantrel.env mode is not 640"
    [ "$(stat -c %a "$root$unitdir/vantrel.service")" = 644 ] || fail "vantrel.service mode is not 644"

    unit=$root$unitdir/vantrel.service
    has_line "$unit" "ExecStart=$sbin/vantrel --config $confdir/vantrel.yaml"
    has_line "$unit" "EnvironmentFile=-$confdir/vantrel.env"
    has_line "$unit" 'ExecReload=/bin/kill -HUP $MAINPID'
    for line in User=vantrel Group=vantrel StateDirectory=vantrel Restart=on-failure \
                AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
                ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes; do
        has_line "$unit" "$line"
    done
    if grep -qF "$tmp" "$unit"; then fail "the unit names the staging directory"; fi
    if grep -q '^Environment=' "$unit"; then fail "the unit sets variables itself; they belong in vantrel.env"; fi
    if grep -q '^[A-Z_]*=.' "$root$confdir/vantrel.env"; then fail "vantrel.env sets a variable as installed"; fi
}

# 1. The Debian layout: prefix /usr, configuration in /etc.
root=$tmp/usr
install_into "$root" /usr
check_layout "$root" /usr /etc/vantrel

# 2. A second installation replaces the program but keeps the configuration
# the operator changed, content and mode.
printf '# changed by the operator\n' >>"$root/etc/vantrel/vantrel.yaml"
printf 'ROCKETCHAT_WEBHOOK_URL=https://chat.example.org/hooks/a/b\n' >>"$root/etc/vantrel/vantrel.env"
chmod 600 "$root/etc/vantrel/vantrel.env"
cp -p "$root/etc/vantrel/vantrel.yaml" "$root/etc/vantrel/vantrel.env" "$tmp/"
rm "$root/usr/sbin/vantrel"
install_into "$root" /usr
[ -x "$root/usr/sbin/vantrel" ] || fail "the second installation did not install the program"
cmp -s "$tmp/vantrel.yaml" "$root/etc/vantrel/vantrel.yaml" || fail "the second installation replaced vantrel.yaml"
cmp -s "$tmp/vantrel.env" "$root/etc/vantrel/vantrel.env" || fail "the second installation replaced vantrel.env"
[ "$(stat -c %a "$root/etc/vantrel/vantrel.env")" = 600 ] || fail "the second installation changed the mode of vantrel.env"
grep -q "Keeping existing: $root/etc/vantrel/vantrel.yaml" "$tmp/install.log" ||
    fail "the second installation did not say that it kept vantrel.yaml"

# 3. `make install` with its default prefix: the configuration still in /etc.
install_into "$tmp/local" /usr/local
check_layout "$tmp/local" /usr/local /etc/vantrel

# 4. Any other prefix keeps everything below it.
install_into "$tmp/opt" /opt/vantrel
check_layout "$tmp/opt" /opt/vantrel /opt/vantrel/etc/vantrel

# 5. The manual page formats without a warning.
if command -v groff >/dev/null 2>&1; then
    warnings=$(gzip -dc "$root/usr/share/man/man8/vantrel.8.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) ||
        fail "groff failed on vantrel.8"
    [ -z "$warnings" ] || fail "groff warns on vantrel.8: $warnings"
else
    echo "groff not installed: manual page not formatted"
fi

# 6. systemd accepts the unit: no unknown key, no bad value. The copy points
# at the program inside the scratch tree, where verify looks for it, and the
# manual page named by Documentation= is looked up in the scratch tree too.
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$tmp/verify"
    sed "s|/usr/sbin/vantrel|$root/usr/sbin/vantrel|g" "$root/usr/lib/systemd/system/vantrel.service" \
        >"$tmp/verify/vantrel.service"
    man_check=--man=no
    if command -v man >/dev/null 2>&1; then man_check=--man=yes; fi
    if ! out=$(MANPATH="$root/usr/share/man" SYSTEMD_LOG_COLOR=0 \
               timeout 60 systemd-analyze verify "$man_check" "$tmp/verify/vantrel.service" 2>&1); then
        fail "systemd-analyze verify failed: $out"
    elif [ -n "$out" ]; then
        fail "systemd-analyze verify complains: $out"
    fi
else
    echo "systemd-analyze not installed: unit not verified"
fi

# 7. The sysusers.d entry gives the user the unit runs as, created here in a
# scratch root (--root), never on this machine.
if command -v systemd-sysusers >/dev/null 2>&1; then
    mkdir -p "$tmp/sysroot/etc"
    if ! out=$(systemd-sysusers --root="$tmp/sysroot" "$root/usr/lib/sysusers.d/vantrel.conf" 2>&1); then
        fail "systemd-sysusers refused vantrel.conf: $out"
    fi
    grep -q '^vantrel:x:[0-9]*:[0-9]*:[^:]*:/var/lib/vantrel:/usr/sbin/nologin$' "$tmp/sysroot/etc/passwd" ||
        fail "vantrel.conf does not make the user vantrel with home /var/lib/vantrel"
    grep -q '^vantrel:x:[0-9]*:$' "$tmp/sysroot/etc/group" || fail "vantrel.conf does not make the group vantrel"
else
    echo "systemd-sysusers not installed: user entry not checked"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install layout ok"
