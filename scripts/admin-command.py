#!/usr/bin/python3
# Debian's python3, which scripts/install-deps.sh installs, rather than the first python3 on PATH: a
# version manager's stand-in there takes seconds to start on a busy machine, and the README's examples
# run this script by name, once per command.
"""Sends one command to zelkhub's admin port and prints the reply.

usage: admin-command.py [-H HOST] [-p PORT] [-k KEY] COMMAND [BODY]

The admin port (`port` of conf/startup.xml + 1, 1936 by default) takes one request per connection:
each string a 32-bit big-endian length and its bytes: the command, the key (only from a peer other
than 127.0.0.1, which must send the `key` of conf/startup.xml), the body. The reply is one such string.
BODY "@FILE" sends the bytes of FILE. docs/admin-commands.md lists the commands.
"""
import argparse
import socket
import struct
import sys


def framed(data):
    return struct.pack(">I", len(data)) + data


def receive_exactly(connection, count):
    data = b""
    while len(data) < count:
        piece = connection.recv(count - len(data))
        if not piece:
            raise ConnectionError("the server closed the connection after %d of %d bytes" % (len(data), count))
        data += piece
    return data


def main():
    parser = argparse.ArgumentParser(description="Sends one command to zelkhub's admin port.")
    parser.add_argument("-H", "--host", default="127.0.0.1")
    parser.add_argument("-p", "--port", type=int, default=1936)
    parser.add_argument("-k", "--key", help="the key of conf/startup.xml (needed from other machines)")
    parser.add_argument("-t", "--timeout", type=float, default=30)
    parser.add_argument("command")
    parser.add_argument("body", nargs="?", default="")
    arguments = parser.parse_args()

    if arguments.body.startswith("@"):
        with open(arguments.body[1:], "rb") as source:
            body = source.read()
    else:
        body = arguments.body.encode()
    request = framed(arguments.command.encode())
    if arguments.key is not None:
        request += framed(arguments.key.encode())
    request += framed(body)
    try:
        with socket.create_connection((arguments.host, arguments.port), timeout=arguments.timeout) as connection:
            connection.sendall(request)
            length = struct.unpack(">I", receive_exactly(connection, 4))[0]
            reply = receive_exactly(connection, length)
    except (OSError, ConnectionError) as error:
        print("admin-command: %s" % error, file=sys.stderr)
        return 1
    sys.stdout.write(reply.decode(errors="replace") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
