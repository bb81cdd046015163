#!/usr/bin/python3
# Debian's python3, which scripts/install-deps.sh installs, rather than the first python3 on PATH: a
# version manager's stand-in there takes seconds to start on a busy machine, and `make run` runs this
# script at every start.
"""Prints where the services of a zelkhub that has just opened its ports in a program folder are: the
ports from this run's log lines ("main: start up <name> service at <port>") and one URL per protocol for
the first live channel (HLS: the first with HLS on) and the first VOD application as the running server
has them (asked on its admin port, so the server's own reading of conf/ decides, whatever the order of
the attributes there). When the server could not read conf/liveinfo.xml the summary says so, with the
log's reason, and lists no channel.

usage: run-folder-summary.py FOLDER OFFSET
OFFSET is the size of FOLDER/logs/rtmpServer.log before the server started: this run's lines follow it.
"""
import json
import os
import re
import socket
import struct
import sys

ADMIN_TIMEOUT_S = 10


def this_run_log(log, offset):
    """The lines the server wrote since it started; all of them when the log was rolled over meanwhile."""
    try:
        with open(log, "rb") as source:
            source.seek(0, os.SEEK_END)
            if source.tell() >= offset:
                source.seek(offset)
            else:
                source.seek(0)
            return source.read().decode(errors="replace")
    except OSError:
        return ""


def port_of(text, service):
    found = re.findall(r"main: start up %s service at (\d+)" % re.escape(service), text)
    return int(found[-1]) if found else None


def framed(data):
    return struct.pack(">I", len(data)) + data


def admin_reply(port, command):
    """The server's reply to a command of its admin port, parsed as JSON; None when it does not come."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=ADMIN_TIMEOUT_S) as connection:
            connection.sendall(framed(command.encode()) + framed(b""))
            data = b""
            while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
                piece = connection.recv(65536)
                if not piece:
                    return None
                data += piece
        return json.loads(data[4:4 + struct.unpack(">I", data[:4])[0]].decode())
    except (OSError, ValueError):
        return None


def listed(reply):
    """The objects of a list reply ("null" is the empty list)."""
    return [entry for entry in reply if isinstance(entry, dict)] if isinstance(reply, list) else []


def channel_path(channel):
    return "%s/%s" % (channel.get("appName", ""), channel.get("name", ""))


def why_no_channel(text, folder):
    """The log's reason when the server could not read conf/liveinfo.xml ("does not parse (line 2, ...)"),
    or None."""
    path = os.path.join(folder, "conf/liveinfo.xml")
    found = re.search(r"settings file %s (.*?): none of its settings are used" % re.escape(path), text)
    return found.group(1) if found else None


def summary(folder, offset):
    log = os.path.join(folder, "logs/rtmpServer.log")
    text = this_run_log(log, offset)
    rtmp, rtsp, http = port_of(text, "rtmp"), port_of(text, "rtsp"), port_of(text, "http")
    admin = port_of(text, "admin")
    answer = admin_reply(admin, "ListLiveInfos") if admin else None
    channels = listed(answer)
    vods = listed(admin_reply(admin, "ListVodInfos")) if admin else []
    # Read again after the questions, which may be what made the server read its settings.
    text = this_run_log(log, offset)
    # The first page a newcomer opens. The default conf/security.xml refuses an address as Host with a
    # 400 and no body, which a browser shows as a blank page: the line names the host and says so.
    lines = ["  web      port %s   open http://localhost:%s/ (an address as Host, such as http://127.0.0.1:%s/, "
             "is refused with 400 unless conf/security.xml allows it)" % (http, http, http)]
    if channels:
        first = channel_path(channels[0])
        hls = [channel_path(c) for c in channels if c.get("enableHLS") is True]
        lines.append("  RTMP     port %s   publish and play rtmp://127.0.0.1:%s/%s" % (rtmp, rtmp, first))
        lines.append("  RTSP     port %s   play rtsp://127.0.0.1:%s/%s" % (rtsp, rtsp, first))
        lines.append("  HTTP-FLV port %s   play http://localhost:%s/flv/%s" % (http, http, first))
        lines.append("  HTTP-TS  port %s   play http://localhost:%s/ts/%s" % (http, http, first))
        if hls:
            lines.append("  HLS      port %s   play http://localhost:%s/hls/%s/stream.m3u8" % (http, http, hls[0]))
    else:
        reason = why_no_channel(text, folder)
        if reason is not None:
            lines.append("  no live channel: conf/liveinfo.xml %s; see the log" % reason)
        elif answer is None:
            lines.append("  the channels are not known: the admin port did not answer ListLiveInfos; see the log")
        else:
            lines.append("  no live channel in conf/liveinfo.xml")
        lines.append("  RTMP     port %s" % rtmp)
        lines.append("  RTSP     port %s" % rtsp)
        lines.append("  HTTP     port %s" % http)
    if vods:
        vod = vods[0].get("appName", "")
        files = vods[0].get("dataPath") or "%s/data/%s/" % (folder, vod)
        lines.append("  VOD HTTP port %s   play http://localhost:%s/%s/clip.mp4 (files of %s)" % (http, http, vod, files))
        lines.append("  VOD RTMP port %s   play rtmp://127.0.0.1:%s/%s/clip.mp4" % (rtmp, rtmp, vod))
        lines.append("  VOD RTSP port %s   play rtsp://127.0.0.1:%s/%s/clip.mp4" % (rtsp, rtsp, vod))
    lines.append("  admin    port %s   commands: docs/admin-commands.md" % admin)
    lines.append("  UDP rendezvous port %s" % port_of(text, "P2P"))
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    print(summary(os.path.realpath(sys.argv[1]), int(sys.argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
