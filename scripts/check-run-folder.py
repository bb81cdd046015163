#!/usr/bin/python3
# Debian's python3, which scripts/install-deps.sh installs, rather than the first python3 on PATH: a
# version manager's stand-in there takes seconds to start on a busy machine, and `make run` runs this
# check three times before the server's banner.
"""Tells whether zelkhub can start in a program folder, before anything in it is replaced: ends with
status 1 and one line on stderr when a zelkhub of that folder runs or a port it would open is taken.

usage: check-run-folder.py FOLDER

The ports are those of FOLDER/conf/startup.xml, or, while FOLDER has none, those of conf/startup.xml in
the current folder (the defaults that make-run-folder.sh lays out).
"""
import os
import socket
import sys
import xml.etree.ElementTree as ElementTree


def running_program(program):
    """The id of a process that runs `program` (also after the file was replaced), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue  # ended meanwhile, or another user's
        if exe in (program, program + " (deleted)"):
            return int(entry)
    return None


def ports_of(startup):
    """(kind, port, what) for each port zelkhub opens with these settings; none when they cannot be read,
    which zelkhub reports itself."""
    try:
        root = ElementTree.parse(startup).getroot()
    except (OSError, ElementTree.ParseError):
        return []

    def number(name):
        try:
            return int(root.findtext(name, "").strip())
        except ValueError:
            return None

    rtmp = number("port")
    found = [("TCP", rtmp, "port"), ("TCP", None if rtmp is None else rtmp + 1, "the admin port: port + 1"),
             ("TCP", number("rtsp_port"), "rtsp_port"), ("TCP", number("http_port"), "http_port"),
             ("UDP", number("p2p_port"), "p2p_port")]
    return [(kind, port, what) for kind, port, what in found if port is not None and 0 < port < 65536]


def open_error(kind, port):
    """Why zelkhub could not open the port as it does (any IPv4 address), or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "TCP" else socket.SOCK_DGRAM) as probe:
        try:
            if kind == "TCP":
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("0.0.0.0", port))
            if kind == "TCP":
                probe.listen()
        except OSError as error:
            return error.strerror
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = os.path.realpath(sys.argv[1])
    running = running_program(os.path.join(folder, "zelkhub"))
    if running is not None:
        print("zelkhub already runs in %s (process %d); end it (Ctrl-C where it was started) before starting it again"
              % (folder, running), file=sys.stderr)
        return 1
    startup = os.path.join(folder, "conf/startup.xml")
    if not os.path.exists(startup):
        startup = os.path.realpath("conf/startup.xml")
    for kind, port, what in ports_of(startup):
        error = open_error(kind, port)
        if error is not None:
            print("zelkhub cannot start in %s: %s port %d (%s in %s) cannot be opened: %s"
                  % (folder, kind, port, what, startup, error), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
