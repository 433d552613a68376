#!/bin/sh
# install_test.sh BUILD-DIR PAGE -- the manual page lints clean, the install
# holds exactly the executable and the page, man renders the installed page,
# and the Debian package holds the same two files.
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

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
files=$(cd "$tmp/prefix" && find . ! -type d | sort)
[ "$files" = "./bin/brantok
./share/man/man1/brantok.1" ] || fail "installed: $files"
"$tmp/prefix/bin/brantok" >/dev/null || fail "the installed binary does not run"

MANWIDTH=80 man -l "$tmp/prefix/share/man/man1/brantok.1" >"$tmp/rendered" 2>"$tmp/err" ||
    fail "man -l: $(cat "$tmp/err")"
[ ! -s "$tmp/err" ] || fail "man -l: $(cat "$tmp/err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES NOTES EXAMPLES; do
    grep -q "^$section\$" "$tmp/rendered" || fail "rendered page has no $section"
done

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null) ||
    fail "cpack failed"
deb=$(ls "$tmp"/deb/brantok_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$contents" = "./usr/bin/brantok
./usr/share/man/man1/brantok.1" ] || fail "package holds: $contents"
