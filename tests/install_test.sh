#!/bin/sh
# install_test.sh BUILD-DIR PAGE -- the manual page lints clean; the install
# holds Debian's layout and runs, and the uninstall target removes it all; the
# Debian package holds the same files under /usr, with scripts that disable
# the timers on removal, and lintian has nothing to say of it; systemd
# accepts the units and rates the service's exposure low; the service's start
# line checks its settings and trims as systemd would run it.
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

# An install has these; the package also the Debian-only files.
layout="bin/brantok
lib/systemd/system/brantok-count.service
lib/systemd/system/brantok@.service
lib/systemd/system/brantok@.timer
lib/systemd/system/run-brantok.mount
libexec/brantok/pin-count
libexec/brantok/start-trim
share/doc/brantok/copyright
share/man/man8/brantok.8.gz"
package_layout=$(printf '%s\n' "$layout" share/doc/brantok/changelog.Debian.gz \
    share/lintian/overrides/brantok | sort)

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
files=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[ "$files" = "$layout" ] || fail "installed: $files"
"$prefix/bin/brantok" >/dev/null || fail "the installed binary does not run"
grep -q "^ExecStart=$prefix/libexec/brantok/start-trim $prefix/bin/brantok /etc/default \"%f\"\$" \
    "$prefix/lib/systemd/system/brantok@.service" || fail "the service names other programs"

MANWIDTH=80 man -l "$prefix/share/man/man8/brantok.8.gz" >"$tmp/rendered" 2>"$tmp/err" ||
    fail "man -l: $(cat "$tmp/err")"
[ ! -s "$tmp/err" ] || fail "man -l: $(cat "$tmp/err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS STAGES "EXIT STATUS" ENVIRONMENT FILES \
    "SYSTEMD TIMER" NOTES EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" "$tmp/rendered" || fail "rendered page has no $section"
done

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null) ||
    fail "cpack failed"
deb=$(ls "$tmp"/deb/brantok_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort)
[ "$contents" = "$package_layout" ] || fail "package holds: $contents"
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
gzip -t "$tmp/unpacked/usr/share/man/man8/brantok.8.gz" || fail "the page is not gzipped"
grep -q '^ExecStart=/usr/libexec/brantok/start-trim /usr/bin/brantok /etc/default "%f"$' \
    "$tmp/unpacked/usr/lib/systemd/system/brantok@.service" ||
    fail "the packaged service names other programs"
# Debian's hardening: bound at start, fortified calls.
binary=$tmp/unpacked/usr/bin/brantok
if [ "${BRANTOK_SANITIZED:-OFF}" != ON ]; then
    readelf -d "$binary" | grep -q 'BIND_NOW' || fail "the binary is not bound at start"
    readelf -W --dyn-syms "$binary" | grep -q '__[a-z0-9]*_chk' ||
        fail "the binary has no fortified calls"
fi
# The changelog's newest entry is the package's version.
version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$tmp/unpacked/usr/share/doc/brantok/changelog.Debian.gz" | head -1 |
    grep -q "^brantok ($version) " || fail "the changelog is not of version $version"
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
    [ -x "$tmp/control/$script" ] || fail "the package has no $script"
done
# systemd reloads the way Debian's own packages call it, where it runs.
for script in postinst postrm; do
    grep -q 'systemctl --system daemon-reload' "$tmp/control/$script" ||
        fail "$script does not reload systemd"
done
# Removal keeps the links that enabling the timer's instances made, so that
# an install after it starts them again; a purge takes them away.
mkdir -p "$tmp/etc/systemd/system/timers.target.wants"
ln -s /usr/lib/systemd/system/brantok@.timer \
    "$tmp/etc/systemd/system/timers.target.wants/brantok@srv-sorvanex.timer"
ln -s /usr/lib/systemd/system/other.timer \
    "$tmp/etc/systemd/system/timers.target.wants/other.timer"
sed "s|/etc/systemd/system|$tmp/etc/systemd/system|; s|/run/systemd/system|$tmp/none|" \
    "$tmp/control/prerm" >"$tmp/prerm"
sh "$tmp/prerm" remove || fail "prerm failed"
link=$tmp/etc/systemd/system/timers.target.wants/brantok@srv-sorvanex.timer
[ -L "$link" ] || fail "prerm forgot that the timer was enabled"
grep -q 'deb-systemd-invoke start "$timer"' "$tmp/control/postinst" ||
    fail "postinst does not start the timers that were enabled"
# A purge removes what systemd kept of the timers' runs, and nothing else.
mkdir -p "$tmp/var/lib/systemd/timers"
touch "$tmp/var/lib/systemd/timers/stamp-brantok@srv-sorvanex.timer" \
    "$tmp/var/lib/systemd/timers/stamp-other.timer"
sed "s|/var/lib/systemd/timers|$tmp/var/lib/systemd/timers|; s|/run/systemd/system|$tmp/none|; s|/etc/systemd/system|$tmp/etc/systemd/system|" \
    "$tmp/control/postrm" >"$tmp/postrm"
sh "$tmp/postrm" remove || fail "postrm remove failed"
[ -L "$link" ] || fail "postrm remove forgot that the timer was enabled"
sh "$tmp/postrm" purge || fail "postrm failed"
[ ! -L "$link" ] || fail "purge left the timer enabled"
[ -L "$tmp/etc/systemd/system/timers.target.wants/other.timer" ] ||
    fail "purge took another package's link"
[ ! -e "$tmp/var/lib/systemd/timers/stamp-brantok@srv-sorvanex.timer" ] ||
    fail "purge left the timer's stamp"
[ -e "$tmp/var/lib/systemd/timers/stamp-other.timer" ] || fail "purge took another stamp"

if command -v lintian >/dev/null; then
    said=$(lintian --allow-root "$deb" 2>&1) || fail "lintian: $said"
    [ -z "$said" ] || fail "lintian: $said"
else
    echo "install_test: lintian is not installed: the package was not checked" >&2
    exit 77
fi

units=$prefix/lib/systemd/system
# The timers of many directories spread over the quarter, each at a moment of
# its own, and the trims yield to the machine's work; the first run is one the
# timer knows (no start of the service by Wants=).
for line in OnBootSec=0 RandomizedDelaySec=14min FixedRandomDelay=yes; do
    grep -qx "$line" "$units/brantok@.timer" || fail "the timer has no $line"
done
! grep -q '^Wants=' "$units/brantok@.timer" || fail "the timer starts the service itself"
for line in Nice=19 IOSchedulingClass=best-effort IOSchedulingPriority=7; do
    grep -qx "$line" "$units/brantok@.service" || fail "the service has no $line"
done
# The trim uses no temporary directory; a private one is named after the
# unit, and long instances could not start.
! grep -q '^PrivateTmp=' "$units/brantok@.service" || fail "the service has PrivateTmp"
if command -v systemd-analyze >/dev/null; then
    said=$(MANPATH=$prefix/share/man systemd-analyze verify \
        "$units/brantok@srv-sorvanex.service" "$units/brantok@srv-sorvanex.timer" \
        "$units/brantok-count.service" "$units/run-brantok.mount" 2>&1) ||
        fail "systemd-analyze: $said"
    [ -z "$said" ] || fail "systemd-analyze: $said"
    exposure=$(systemd-analyze security --offline=yes \
        "$units/brantok@srv-sorvanex.service" 2>&1 |
        sed -n 's/^.*Overall exposure level for .*: \([0-9.]*\) .*$/\1/p')
    [ -n "$exposure" ] || fail "systemd-analyze security gave no score"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' ||
        fail "the service's exposure is $exposure, over 4.0"
else
    echo "install_test: systemd-analyze is not installed: the units were not checked" >&2
    exit 77
fi

# The service's start line as systemd runs it: in the directory, with the
# unit's environment, and settings files in a directory of the test's own.
# Bad settings stop it with 22 before the log is touched; as root the trim
# keeps the log's owner, group and mode in a directory that the log's owner
# may not write to.
start_line=$(sed -n 's/^ExecStart=//; s| /etc/default "%f"$||p' "$units/brantok@.service")
settings=$tmp/default
mkdir "$settings" "$tmp/logdir"
cd "$tmp/logdir"
head -c $((3 * 32768)) /dev/zero | tr '\0' x >sorv.log
for setting in BRANTOK_BLOCKS=32M BRANTOK_BLOCKS=0 BRANTOK_BLOCKS=-4 \
    BRANTOK_BLOCKS=99999999999 "BRANTOK_BLOCKS=1 BRANTOK_USER=no-such-user" \
    BRANTOK_WRITERS=perwrite BRANTOK_IN_PLACE=Punch BRANTOK_SCAN=trust; do
    status=0
    # shellcheck disable=SC2086 # the setting and the line are split as systemd does
    said=$(env $setting $start_line "$settings" 2>&1) || status=$?
    [ "$status" = 22 ] || fail "$setting: status $status, not 22"
    [ "$(echo "$said" | wc -l)" = 1 ] && echo "$said" | grep -q "^brantok: BRANTOK_" ||
        fail "$setting: said $said"
    [ "$(wc -c <sorv.log)" = $((3 * 32768)) ] || fail "$setting: the log was touched"
done
# Under the journal the refusal says its priority, and leaves the name to
# the journal.
: >"$tmp/said"
status=0
# shellcheck disable=SC2086
env BRANTOK_BLOCKS=0 JOURNAL_STREAM="$(stat -c %d:%i "$tmp/said")" $start_line "$settings" \
    2>>"$tmp/said" || status=$?
[ "$status" = 22 ] && grep -q '^<3>BRANTOK_BLOCKS="0" is not' "$tmp/said" ||
    fail "under the journal: status $status: $(cat "$tmp/said")"
cd "$tmp"

# Settings files are read by the directory's exact instance name, whatever
# its path holds: the directory's own file, then the one for every directory;
# a setting of the unit's own (a drop-in's Environment=) before both.
for name in 'srv-sorv-anex' 'my logs' 'jöurnal'; do
    dir=$tmp/$name
    mkdir "$dir"
    head -c $((5 * 32768)) /dev/zero | tr '\0' x >"$dir/sorv.log"
    instance=$(systemd-escape --path -- "$dir")
    printf '# for this directory\nBRANTOK_BLOCKS="2"\n' >"$settings/brantok@$instance"
    echo BRANTOK_BLOCKS=4 >"$settings/brantok"
    (cd "$dir" && env -u BRANTOK_BLOCKS $start_line "$settings") >"$tmp/said" 2>&1 ||
        fail "$name: $(cat "$tmp/said")"
    [ "$(wc -c <"$dir/sorv.log")" = $((2 * 32768)) ] ||
        fail "$name: the directory's setting was not read ($(wc -c <"$dir/sorv.log") bytes)"
    head -c $((5 * 32768)) /dev/zero | tr '\0' x >"$dir/sorv.log"
    (cd "$dir" && env BRANTOK_BLOCKS=3 $start_line "$settings") >"$tmp/said" 2>&1 ||
        fail "$name: $(cat "$tmp/said")"
    [ "$(wc -c <"$dir/sorv.log")" = $((3 * 32768)) ] || fail "$name: the unit's setting lost"
    rm -f "$settings/brantok@$instance"
done
head -c $((5 * 32768)) /dev/zero | tr '\0' x >"$tmp/logdir/sorv.log"
(cd "$tmp/logdir" && env -u BRANTOK_BLOCKS $start_line "$settings") >"$tmp/said" 2>&1 ||
    fail "every directory's setting: $(cat "$tmp/said")"
[ "$(wc -c <"$tmp/logdir/sorv.log")" = $((4 * 32768)) ] || fail "every directory's setting lost"

# Settings files are read as a shell reads NAME=value lines, never run; each
# case: the file's lines, then the blocks kept of a 5-block log (5: within
# the default), or 22 and a word of the one line that says why.
settings_case() {
    lines=$1 expected=$2 said_word=${3:-}
    printf '%b' "$lines" >"$settings/brantok"
    head -c $((5 * 32768)) /dev/zero | tr '\0' x >"$tmp/logdir/sorv.log"
    status=0
    # shellcheck disable=SC2086
    (cd "$tmp/logdir" && env -u BRANTOK_BLOCKS $start_line "$settings") >"$tmp/said" 2>&1 ||
        status=$?
    if [ "$expected" = 22 ]; then
        [ "$status" = 22 ] || fail "settings '$lines': status $status, not 22"
        [ "$(wc -l <"$tmp/said")" = 1 ] && grep -qF -- "$said_word" "$tmp/said" ||
            fail "settings '$lines': said $(cat "$tmp/said")"
        ! LC_ALL=C grep -q '[^[:print:]]' "$tmp/said" ||
            fail "settings '$lines': an unprintable reason"
    else
        [ "$status" = 0 ] || fail "settings '$lines': status $status: $(cat "$tmp/said")"
        [ "$(wc -c <"$tmp/logdir/sorv.log")" = $((expected * 32768)) ] ||
            fail "settings '$lines': $(wc -c <"$tmp/logdir/sorv.log") bytes kept, not $expected blocks"
    fi
}
settings_case 'export BRANTOK_BLOCKS=2\n' 2
settings_case '   \tBRANTOK_BLOCKS=2\n' 2
settings_case "BRANTOK_BLOCKS='2'\\n" 2
settings_case 'BRANTOK_BLOCKS="2"   # two blocks\n' 2
settings_case 'BRANTOK_BLOCKS=3\n# then\nBRANTOK_BLOCKS=2\n' 2
settings_case 'BRANTOK_BLOCKS=2' 2
settings_case 'BRANTOK_BLOCKS=\n' 5
settings_case 'BRANTOK_BLOCKS=""\nBRANTOK_WRITERS=\n' 5
settings_case 'OTHER_THING=1\n' 5
settings_case 'BRANTOK_BLOCKS=2\r\n' 22 'line 1: "BRANTOK_BLOCKS=2?" ends in a carriage return'
settings_case 'brantok_blocks=2\n' 22 'no setting'
settings_case 'BRANTOK_BLOKS=4\n' 22 'no setting'
settings_case 'BRANTOK_BLOCKS=$(echo 2)\n' 22 'expansion'
settings_case 'BRANTOK_BLOCKS="$HOME"\n' 22 'expansion'
settings_case 'BRANTOK_BLOCKS=2 touch here\n' 22 'more than one word'
settings_case 'BRANTOK_BLOCKS="2\n' 22 'never closed'
settings_case 'BRANTOK_BLOCKS\n' 22 'no NAME=value'
settings_case 'BRANTOK_BLOCKS=0x10\n' 22 'BRANTOK_BLOCKS="0x10"'
[ ! -e "$tmp/logdir/here" ] || fail "a settings line was run"
rm -f "$settings/brantok"

# A directory reached through a symbolic link, as systemd resolves it for
# the working directory: its settings are the file its instance names.
mkdir -p "$tmp/data/product"
ln -s data/product "$tmp/viaLink"
head -c $((5 * 32768)) /dev/zero | tr '\0' x >"$tmp/data/product/sorv.log"
echo BRANTOK_BLOCKS=2 >"$settings/brantok@$(systemd-escape --path -- "$tmp/viaLink")"
echo BRANTOK_BLOCKS=3 >"$settings/brantok@$(systemd-escape --path -- "$tmp/data/product")"
# shellcheck disable=SC2086
(cd "$tmp/data/product" && $start_line "$settings" "$tmp/viaLink") >"$tmp/said" 2>&1 ||
    fail "through a link: $(cat "$tmp/said")"
[ "$(wc -c <"$tmp/data/product/sorv.log")" = $((2 * 32768)) ] ||
    fail "through a link: not the instance's settings ($(wc -c <"$tmp/data/product/sorv.log") bytes)"
rm -f "$settings"/brantok@*

# Under the journal, each line of the transcript says its priority: routine
# rows information, blank ones debugging, the outcome a notice, the error an
# error.  Elsewhere the transcript is plain.
cd "$tmp/logdir"
: >"$tmp/journal"
JOURNAL_STREAM=$(stat -c %d:%i "$tmp/journal") "$prefix/bin/brantok" -s1 >>"$tmp/journal" 2>&1 ||
    fail "the trim under the journal failed"
grep -q '^<6>BRANTOK  Sorvanex' "$tmp/journal" && grep -q '^<7>$' "$tmp/journal" &&
    grep -q '^<5>Sorvanex Log File Resized' "$tmp/journal" ||
    fail "under the journal: $(cat "$tmp/journal")"
[ "$(grep -vc '^<[3567]>' "$tmp/journal")" = 0 ] || fail "a line without its priority"
rm sorv.log
JOURNAL_STREAM=$(stat -c %d:%i "$tmp/journal") "$prefix/bin/brantok" -s1 >>"$tmp/journal" 2>&1 &&
    fail "no log, yet no failure"
grep -q '^<3>Error 2 During Stage 1 File Analysis : No such file or directory$' \
    "$tmp/journal" || fail "the error under the journal: $(tail -3 "$tmp/journal")"
head -c $((3 * 32768)) /dev/zero | tr '\0' x >sorv.log
BRANTOK_WRITERS=bad JOURNAL_STREAM=$(stat -c %d:%i "$tmp/journal") "$prefix/bin/brantok" -s1 \
    >>"$tmp/journal" 2>&1 && fail "a bad setting, yet no failure"
grep -q '^<3>BRANTOK_WRITERS="bad" is not' "$tmp/journal" ||
    fail "the reason under the journal: $(tail -3 "$tmp/journal")"
rm sorv.log
"$prefix/bin/brantok" -s1 >"$tmp/plain" 2>&1 && fail "no log, yet no failure"
! grep -q '^<' "$tmp/plain" || fail "the plain transcript has priorities"
head -c $((3 * 32768)) /dev/zero | tr '\0' x >sorv.log

if [ "$(id -u)" -eq 0 ]; then
    chown 4321:4322 sorv.log
    chmod 0640 sorv.log
    chmod 0755 .
    # shellcheck disable=SC2086
    env BRANTOK_BLOCKS=1 $start_line "$settings" >"$tmp/said" 2>&1 ||
        fail "the trim failed: $(cat "$tmp/said")"
    [ "$(stat -c '%s %u:%g %a' sorv.log)" = "32768 4321:4322 640" ] ||
        fail "trimmed to: $(stat -c '%s %u:%g %a' sorv.log)"
    # As BRANTOK_USER, who may not read the log, the trim fails where root's
    # did not.
    status=0
    # shellcheck disable=SC2086
    said=$(env BRANTOK_USER=nobody BRANTOK_BLOCKS=1 $start_line "$settings" 2>&1) ||
        status=$?
    [ "$status" = 13 ] || fail "as BRANTOK_USER=nobody: status $status: $said"
fi
cd "$tmp"

# Every system call the service's start makes, on the way to a cut in place
# (a writer keeping the log open), a copy and a switch to BRANTOK_USER, is one
# that the unit's system call filter lets through.  (Not for a build under
# the sanitizers, whose own calls are not the utility's, and whose leak
# checker does not run under a tracer.)
expand() {
    for name in "$@"; do
        case $name in
        @*) for member in $(systemd-analyze syscall-filter "$name" |
            sed -n 's/^    \([^# ]\)/\1/p'); do expand "$member"; done ;;
        *) echo "$name" ;;
        esac
    done
}
if [ "$(id -u)" -eq 0 ] && [ "${BRANTOK_SANITIZED:-OFF}" != ON ] &&
    command -v strace >/dev/null && command -v systemd-analyze >/dev/null; then
    service=$units/brantok@.service
    allowed=$(expand $(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$service") | sort -u)
    denied=$(expand $(sed -n 's/^SystemCallFilter=~//p' "$service") | sort -u)
    # With the rights the unit leaves the service, and no more: which calls are
    # made depends on them.
    bounding=$(sed -n 's/^CapabilityBoundingSet=//p' "$service" | tr ' ' '\n' |
        sed 's/^CAP_/+/' | tr 'A-Z' 'a-z' | paste -sd, -)
    mkdir "$tmp/traced"
    cd "$tmp/traced"
    : >"$tmp/calls"
    for run in in-place copy user; do
        head -c $((3 * 32768)) /dev/zero | tr '\0' x >sorv.log
        holder=
        if [ $run = in-place ]; then
            sleep 30 3>>sorv.log &
            holder=$!
        fi
        user=
        [ $run = user ] && user=BRANTOK_USER=root
        # shellcheck disable=SC2086
        env BRANTOK_BLOCKS=1 $user setpriv --bounding-set=-all,"$bounding" --inh-caps=-all \
            strace -f -qq -o "$tmp/trace" $start_line "$settings" \
            >"$tmp/said" 2>&1 ||
            fail "$run under strace: $(cat "$tmp/said")"
        [ -z "$holder" ] || kill "$holder"
        grep -q "Resized" "$tmp/said" || fail "$run: no trim: $(cat "$tmp/said")"
        sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$tmp/trace" >>"$tmp/calls"
    done
    grep -q '^fallocate$' "$tmp/calls" || fail "no cut in place was traced"
    for call in $(sort -u "$tmp/calls"); do
        echo "$allowed" | grep -qx "$call" || fail "the service's filter lacks $call"
        ! echo "$denied" | grep -qx "$call" || fail "the service's filter denies $call"
    done
    cd "$tmp"
fi

# The uninstall target removes every file the install wrote, and its own
# directories, and says so.  (The package's build installed elsewhere since:
# install here again first.)
cmake --install "$build" --prefix "$prefix" >/dev/null
said=$(cmake --build "$build" --target uninstall 2>&1) || fail "uninstall: $said"
left=$(find "$prefix" ! -type d -o -name '*brantok*' -o -name lintian)
[ -z "$left" ] || fail "uninstall left: $left"
echo "$said" | grep -q "Removed: $prefix/bin/brantok" || fail "uninstall said: $said"
