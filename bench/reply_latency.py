#!/usr/bin/env python3
"""How long another user waits for a reply of zelkhub: the medians of SAMPLES requests of each kind,
each on a connection of its own, timed from connecting to the whole reply: a GET of a small static page
on the HTTP port, a GetServerStartTime on the admin port, a DESCRIBE of STREAM on the RTSP port. The
requests of a kind are a few milliseconds apart (at random), so that they fall at every point of the
server's loops' turns. Prints one line: http_ms=... admin_ms=... rtsp_ms=... (medians, -1 when a request
got no whole reply) and rtsp_status=... (the DESCRIBE's status code). Used by reply_latency.sh.

    reply_latency.py HTTP_PORT PAGE ADMIN_PORT RTSP_PORT STREAM SAMPLES
"""
import random
import socket
import statistics
import struct
import sys
import time

TIMEOUT_S = 30


def receive_exactly(connection, count, data=b""):
    """At least `count` bytes: `data` and what follows it."""
    while len(data) < count:
        piece = connection.recv(65536)
        if not piece:
            raise ConnectionError("the server closed the connection")
        data += piece
    return data


def head_and_body(connection):
    """A reply of the HTTP or RTSP form: its head, and the body its Content-Length announces."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(65536)
        if not piece:
            raise ConnectionError("the server closed the connection")
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    receive_exactly(connection, length, body)
    return head.split(b"\r\n")[0].decode(errors="replace")


def http_get(port, page):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as connection:
        connection.sendall(b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (page.encode(), port))
        return head_and_body(connection)


def admin_command(port):
    def framed(data):
        return struct.pack(">I", len(data)) + data

    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as connection:
        connection.sendall(framed(b"GetServerStartTime") + framed(b""))
        data = receive_exactly(connection, 4)
        length = struct.unpack(">I", data[:4])[0]
        return receive_exactly(connection, 4 + length, data)[4:]


def rtsp_describe(port, stream):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as connection:
        connection.sendall(b"DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url.encode())
        return head_and_body(connection)


def median_ms(request, samples):
    times = []
    result = None
    for _ in range(samples):
        time.sleep(random.uniform(0.002, 0.012))
        started = time.monotonic()
        try:
            result = request()
        except (OSError, ConnectionError, ValueError):
            return -1, None
        times.append((time.monotonic() - started) * 1000)
    return statistics.median(times), result


def main():
    http_port, page, admin_port, rtsp_port, stream, samples = sys.argv[1:7]
    samples = int(samples)
    http, _ = median_ms(lambda: http_get(int(http_port), page), samples)
    admin, _ = median_ms(lambda: admin_command(int(admin_port)), samples)
    rtsp, status = median_ms(lambda: rtsp_describe(int(rtsp_port), stream), samples)
    code = status.split(" ")[1] if status and " " in status else "-"
    print("http_ms=%.1f admin_ms=%.1f rtsp_ms=%.1f rtsp_status=%s" % (http, admin, rtsp, code))


if __name__ == "__main__":
    main()
