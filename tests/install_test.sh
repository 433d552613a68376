#!/bin/sh
# install_test.sh BUILD-DIR PAGE -- the manual page lints clean; the install
# holds Debian's layout and runs; the Debian package holds the same files
# under /usr and lintian has nothing to say of it; systemd accepts the units;
# the service's helper runs the trim as the log's owner.
set -eu
build=$1
page=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "install_test: $*" >&2
    exit 1
}

warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"

layout="bin/brantok
lib/systemd/system/brantok@.service
lib/systemd/system/brantok@.timer
libexec/brantok/run-as-log-owner
share/doc/brantok/changelog.Debian.gz
share/doc/brantok/copyright
share/lintian/overrides/brantok
share/man/man1/brantok.1.gz"

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
files=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[ "$files" = "$layout" ] || fail "installed: $files"
"$prefix/bin/brantok" >/dev/null || fail "the installed binary does not run"
grep -q "^ExecStart=$prefix/libexec/brantok/run-as-log-owner $prefix/bin/brantok " \
    "$prefix/lib/systemd/system/brantok@.service" || fail "the service names other programs"

MANWIDTH=80 man -l "$prefix/share/man/man1/brantok.1.gz" >"$tmp/rendered" 2>"$tmp/err" ||
    fail "man -l: $(cat "$tmp/err")"
[ ! -s "$tmp/err" ] || fail "man -l: $(cat "$tmp/err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES NOTES EXAMPLES; do
    grep -q "^$section\$" "$tmp/rendered" || fail "rendered page has no $section"
done

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null) ||
    fail "cpack failed"
deb=$(ls "$tmp"/deb/brantok_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort)
[ "$contents" = "$layout" ] || fail "package holds: $contents"
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
gzip -t "$tmp/unpacked/usr/share/man/man1/brantok.1.gz" || fail "the page is not gzipped"
grep -q '^ExecStart=/usr/libexec/brantok/run-as-log-owner /usr/bin/brantok ' \
    "$tmp/unpacked/usr/lib/systemd/system/brantok@.service" ||
    fail "the packaged service names other programs"

if command -v lintian >/dev/null; then
    said=$(lintian --allow-root "$deb" 2>&1) || fail "lintian: $said"
    [ -z "$said" ] || fail "lintian: $said"
else
    echo "install_test: lintian is not installed: the package was not checked" >&2
    exit 77
fi

units=$prefix/lib/systemd/system
if command -v systemd-analyze >/dev/null; then
    said=$(MANPATH=$prefix/share/man systemd-analyze verify \
        "$units/brantok@srv-sorvanex.service" "$units/brantok@srv-sorvanex.timer" 2>&1) ||
        fail "systemd-analyze: $said"
    [ -z "$said" ] || fail "systemd-analyze: $said"
else
    echo "install_test: systemd-analyze is not installed: the units were not checked" >&2
    exit 77
fi

# The helper picks the user: the log's owner, BRANTOK_USER, or (no log) the
# caller.  Only root can give a log to someone else, or become them.
if [ "$(id -u)" -eq 0 ]; then
    helper=$prefix/libexec/brantok/run-as-log-owner
    mkdir "$tmp/logdir"
    cd "$tmp/logdir"
    [ "$("$helper" id -u)" = 0 ] || fail "without a log the command does not run as is"
    : >sorv.log
    chown 4321:4322 sorv.log
    [ "$("$helper" id -u):$("$helper" id -g)" = 4321:4322 ] || fail "not run as the log's owner"
    [ "$(BRANTOK_USER=nobody "$helper" id -un)" = nobody ] || fail "BRANTOK_USER is not used"
fi
