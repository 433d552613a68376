#!/bin/sh
# demo.sh BRANTOK DIR -- write a sample log of about 4 MiB of timestamped
# lines as DIR/sorv.log and trim it to its newest 2 MiB, so that a newcomer
# sees the screen of a real trim.  Exits with the utility's status.
set -eu
brantok=$1
dir=$2
mkdir -p "$dir"
cd "$dir"
rm -f sorv.log 'sorv-log.$$$'
awk 'BEGIN {
    for (i = 0; i < 60000; i++)
        printf "2026-12-22 %02d:%02d:%02d.%03d sorvanex[4242]: request %06d served in %3d ms\n",
            int(i / 36000) % 24, int(i / 600) % 60, int(i / 10) % 60, (i % 10) * 100,
            i, (i * 37) % 500
}' >sorv.log
exec "$brantok" -s64
