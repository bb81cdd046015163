#!/usr/bin/env python3
"""Clients that pipeline requests and never read a byte of the answers.

Opens CONNECTIONS connections to 127.0.0.1:PORT and writes REQUESTS copies of one request on each (the
CSeq counted up for RTSP), as fast as the server's receive windows take them, for at most SECONDS;
nothing is ever read, so the answers pile up wherever the server keeps them. Prints how many bytes went
out and how many connections the server closed. Used by request_flood.sh.

    request_flood.py rtsp|http PORT CONNECTIONS REQUESTS SECONDS
"""
import selectors
import socket
import sys
import time


def requests(kind, port, count):
    if kind == "rtsp":
        url = "rtsp://127.0.0.1:%d/live/stream" % port
        return b"".join(b"OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (url.encode(), n + 1) for n in range(count))
    one = b"GET /nosuch.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    return one * count


def main():
    kind, port, connections, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    payload = requests(kind, port, count)
    selector = selectors.DefaultSelector()
    pending = {}
    for _ in range(connections):
        client = socket.create_connection(("127.0.0.1", port))
        client.setblocking(False)
        pending[client] = 0
        selector.register(client, selectors.EVENT_WRITE)
    sent = closed = 0
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.5):
            client = key.fileobj
            offset = pending[client]
            try:
                written = client.send(payload[offset:offset + 65536])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                closed += 1
                selector.unregister(client)
                del pending[client]
                continue
            sent += written
            if offset + written >= len(payload):
                selector.unregister(client)
                del pending[client]
            else:
                pending[client] = offset + written
    print("sent %.1f MB of %d requests per connection on %d connections; %d closed while sending"
          % (sent / 1e6, count, connections, closed), flush=True)
    # Held open, unread, until the script is stopped.
    time.sleep(3600)


if __name__ == "__main__":
    main()
