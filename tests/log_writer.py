#!/usr/bin/env python3
# log_writer.py HANDLER FIRST -- a stand-in for a product written in Python:
# appends numbered lines to sorv.log in the current directory through the
# logging module until SIGTERM, then prints the number of the last line.
#
# HANDLER: "file" (logging.FileHandler) or "watched"
# (logging.handlers.WatchedFileHandler, which opens the log again when its
# name comes to stand for another file).  Both keep the log open, for
# appending.  The lines are those of log_writer.cpp: the number, a blank, a
# letter the number chooses repeated, a line break; 64 bytes in all.
import logging
import logging.handlers
import signal
import sys

stop = False


def on_term(signum, frame):
    global stop
    stop = True


def main():
    kind, number = sys.argv[1], int(sys.argv[2])
    signal.signal(signal.SIGTERM, on_term)
    if kind == "file":
        handler = logging.FileHandler("sorv.log")
    else:
        handler = logging.handlers.WatchedFileHandler("sorv.log")
    handler.setFormatter(logging.Formatter("%(message)s"))
    log = logging.getLogger("product")
    log.propagate = False
    log.setLevel(logging.INFO)
    log.addHandler(handler)
    last = -1
    while not stop:
        log.info("%020d %s", number, chr(ord("a") + number % 26) * 42)
        last = number
        number += 1
    print(last)


main()
