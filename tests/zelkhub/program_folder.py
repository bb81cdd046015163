"""A program folder laid out as `make run` lays it out (scripts/make-run-folder.sh) with the default
settings of conf/ on free ports, and zelkhub started in it as `make run` starts it
(scripts/start-run-folder.sh). Shared by the checks of the README, of docs/admin-commands.md and of
the two scripts."""
import fcntl
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time


# As the C++ tests' ports (tests/support/FreePort.cpp): below the kernel's ephemeral range, where no
# client's outgoing connection is given the port between its choice and the server's bind, and claimed
# by a lock file held while this process runs, so that tests side by side never pick the same one.
LOWEST_PORT = 10000
CLAIM_FOLDER = "/tmp/zelk-test-ports"
_claims = []  # the lock files, open until the process ends


def _ephemeral_range_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
        return low if LOWEST_PORT + 1000 < low <= 65535 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("", port))
            return True
        except OSError:
            return False


def _claim(port):
    os.makedirs(CLAIM_FOLDER, mode=0o777, exist_ok=True)
    claim = open(os.path.join(CLAIM_FOLDER, str(port)), "a")
    try:
        fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        claim.close()
        return False
    _claims.append(claim)
    return True


def free_ports(count):
    """`count` consecutive ports, free for TCP and UDP alike and claimed for this process."""
    end = _ephemeral_range_start()
    for _ in range(1000):
        first = random.randint(LOWEST_PORT, end - count)
        ports = range(first, first + count)
        if all(_bindable(p, socket.SOCK_STREAM) and _bindable(p, socket.SOCK_DGRAM) for p in ports) and \
                all(_claim(p) for p in ports):
            return first
    raise RuntimeError("no free port found for the test")


def free_port():
    return free_ports(1)


def free_port_pair():
    """A port whose next port is free too (RTMP and the admin port above it)."""
    return free_ports(2)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


class ProgramFolder:
    """top/run/ with the programs and the default conf/; `ports` maps rtmp, rtsp, http, p2p. The scripts
    run in the repository's folder and are given the folder relative to it (`relative`), as `make run`
    gives them run/."""

    def __init__(self, build, source):
        self.source = source
        self.top = tempfile.mkdtemp(prefix="zelkhub-run-")
        self.folder = os.path.join(self.top, "run")
        self.relative = os.path.relpath(self.folder, source)
        self.server = None
        self.summary = ""
        # The settings with free ports are there before the folder is laid out, as settings a user
        # edited are: the lay-out keeps them, and checks that their ports can be opened.
        os.makedirs(os.path.join(self.folder, "conf"))
        shutil.copyfile(os.path.join(source, "conf/startup.xml"), os.path.join(self.folder, "conf/startup.xml"))
        self.ports = {"rtmp": free_port_pair(), "rtsp": free_port(), "http": free_port(),
                      "p2p": free_port()}
        self.set_startup({"port": self.ports["rtmp"], "rtsp_port": self.ports["rtsp"],
                          "http_port": self.ports["http"], "p2p_port": self.ports["p2p"]})
        subprocess.run([os.path.join(source, "scripts/make-run-folder.sh"), build, self.relative], cwd=source,
                       check=True, stdout=subprocess.DEVNULL)
        # The helper programs are not needed here, and a running transfer program is seen machine-wide
        # by the watchdogs of other tests.
        for helper in ("zelkrelay", "zelkarchive"):
            if os.path.exists(os.path.join(self.folder, helper)):
                os.remove(os.path.join(self.folder, helper))

    def set_startup(self, values):
        """Replaces the text of elements of conf/startup.xml (each must be there once)."""
        path = os.path.join(self.folder, "conf/startup.xml")
        text = open(path).read()
        for name, value in values.items():
            text, count = re.subn(r"<%s>[^<]*</%s>" % (name, name), "<%s>%s</%s>" % (name, value, name), text)
            if count != 1:
                raise RuntimeError("conf/startup.xml has no single %s" % name)
        open(path, "w").write(text)

    def start(self):
        """Starts the server as `make run` does; False when its summary does not come within 60 s."""
        self.server = subprocess.Popen([os.path.join(self.source, "scripts/start-run-folder.sh"), self.relative],
                                       cwd=self.source, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True)
        # Read as it comes, unbuffered: a buffered reader could hold lines that select no longer sees.
        shown = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and re.search(rb"UDP rendezvous port[^\n]*\n", shown) is None:
            ready, _, _ = select.select([self.server.stdout], [], [], 1)
            if ready:
                data = os.read(self.server.stdout.fileno(), 65536)
                if not data:
                    break
                shown += data
        self.summary = shown.decode(errors="replace")
        return "UDP rendezvous port" in self.summary

    def summary_lacks(self):
        """What the start's summary should say with these ports and the default channels but does not: each
        protocol's line, with the example URL of the default channel or VOD application that it serves."""
        ports = self.ports
        expected = [
            ("web", "port %d   open http://localhost:%d/ (an address as Host" % (ports["http"], ports["http"])),
            ("RTMP", "port %d   publish and play rtmp://127.0.0.1:%d/live/stream" % (ports["rtmp"], ports["rtmp"])),
            ("RTSP", "port %d   play rtsp://127.0.0.1:%d/live/stream" % (ports["rtsp"], ports["rtsp"])),
            ("HTTP-FLV", "port %d   play http://localhost:%d/flv/live/stream" % (ports["http"], ports["http"])),
            ("HTTP-TS", "port %d   play http://localhost:%d/ts/live/stream" % (ports["http"], ports["http"])),
            ("HLS", "port %d   play http://localhost:%d/hls/live/stream/stream.m3u8" % (ports["http"], ports["http"])),
            ("VOD HTTP", "port %d   play http://localhost:%d/vod/clip.mp4" % (ports["http"], ports["http"])),
            ("VOD RTMP", "port %d   play rtmp://127.0.0.1:%d/vod/clip.mp4" % (ports["rtmp"], ports["rtmp"])),
            ("VOD RTSP", "port %d   play rtsp://127.0.0.1:%d/vod/clip.mp4" % (ports["rtsp"], ports["rtsp"])),
            ("admin", "port %d" % (ports["rtmp"] + 1)),
            ("UDP rendezvous", "port %d" % ports["p2p"]),
        ]
        # Each label opens its own line, followed by its padding and the text.
        lines = [line.strip() for line in self.summary.splitlines()]
        return ["%s %s" % (label, text) for label, text in expected
                if not any(line.startswith(label) and line[len(label):].strip().startswith(text) for line in lines)]

    def end(self):
        """Stops the start script as a SIGTERM to it does (it stops its server, which stops cleanly); the
        script's status, or None when it did not end within 60 s (it and its server are killed then)."""
        try:
            os.kill(self.server.pid, signal.SIGTERM)
            return self.server.wait(timeout=60)
        except ProcessLookupError:
            return self.server.wait()
        except subprocess.TimeoutExpired:
            os.killpg(self.server.pid, signal.SIGKILL)
            self.server.wait()
            return None
        finally:
            self.server.stdout.close()
            self.server = None

    def log(self):
        path = os.path.join(self.folder, "logs/rtmpServer.log")
        return open(path).read() if os.path.exists(path) else ""

    def stop(self):
        if self.server is not None:
            # The start script and the server it started, as Ctrl-C ends them.
            try:
                os.killpg(self.server.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.server.wait()
            self.server = None
        shutil.rmtree(self.top, ignore_errors=True)


def with_ports(command, ports):
    """A command of the documentation with the default ports replaced by the folder's."""
    command = command.replace("rtmp://127.0.0.1/", "rtmp://127.0.0.1:%d/" % ports["rtmp"])
    command = command.replace(":8080/", ":%d/" % ports["http"])
    command = command.replace(":8554/", ":%d/" % ports["rtsp"])
    command = command.replace('"127.0.0.1",1936', '"127.0.0.1",%d' % (ports["rtmp"] + 1))
    command = command.replace("scripts/admin-command.py ", "scripts/admin-command.py -p %d " % (ports["rtmp"] + 1))
    return command


def run_shell(command, cwd, timeout=60):
    return subprocess.run(["bash", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)
