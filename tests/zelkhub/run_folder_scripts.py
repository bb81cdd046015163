#!/usr/bin/env python3
"""Checks scripts/make-run-folder.sh and scripts/start-run-folder.sh as `make run` calls them: from the
repository's folder, with the program folder relative to it (free ports in place of the defaults).

Usage: run_folder_scripts.py BUILD_DIR SOURCE_DIR

- Neither script touches a folder whose zelkhub could not start: while a port of its settings is taken
  (each of the five in turn), each ends with one line that names the port and a non-zero status.
- The start prints the ports and URLs of the settings at once, with the log's path.
- While that zelkhub runs, a second lay-out and a second start of the folder each end with one line and
  a non-zero status, leaving the running server's programs, settings and log as they are; so does
  `make run` for that folder, at once, without building.
- The summary lists the channels as the server read them: right for any order of the attributes, and
  none, with the log's reason, when conf/liveinfo.xml does not parse. A SIGTERM stops the script and
  its server cleanly, with status 0.
- Each start adds to the log: the lines of every earlier start stay.
- "/" of the started server is the repository's web/index.html, as an HTML page; a lay-out keeps a page
  that the user has edited.
- On a terminal, Ctrl-C of a `make` whose recipe runs the start script stops the server cleanly, and
  make ends with status 0.
"""
import contextlib
import errno
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

from program_folder import ProgramFolder, wait_for

SCRIPT_TIMEOUT_S = 60
# `make run` beside a running server refuses before it builds; the bound leaves room for a loaded
# machine (it takes about two seconds on a quiet one, most of it the package check).
REFUSAL_LIMIT_S = 20
START_LINE = "main: start up http service at"


def plain_environment():
    """This process's environment without what an outer make (make test) hands its commands."""
    return {name: value for name, value in os.environ.items() if name not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}


def run_script(program, name, *arguments):
    """(status, stdout, stderr) of a script run as `make run` runs it; status None when it did not end
    in time (it and whatever it started are ended then)."""
    script = subprocess.Popen([os.path.join(program.source, "scripts", name), *arguments], cwd=program.source,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              start_new_session=True)
    try:
        out, err = script.communicate(timeout=SCRIPT_TIMEOUT_S)
        return script.returncode, out, err
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        out, err = script.communicate()
        return None, out, err


def folder_state(folder):
    """Every file under the folder with its identity and content's age; the log's size may grow."""
    state = {}
    for directory, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(directory, name)
            status = os.stat(path)
            state[os.path.relpath(path, folder)] = (status.st_ino, None if name == "rtmpServer.log" else status.st_mtime_ns)
    return state


def held_port(kind, port):
    """A socket of this test on the port, on the loopback address only: zelkhub opens it on every address.
    A port that another program of a busy machine took meanwhile is taken already, which is what the
    check needs."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "TCP" else socket.SOCK_DGRAM)
    try:
        holder.bind(("127.0.0.1", port))
    except OSError as error:
        holder.close()
        if error.errno != errno.EADDRINUSE:
            raise
        return contextlib.nullcontext()
    if kind == "TCP":
        holder.listen()
    return holder


def refusal_problems(result, must_name):
    """What is wrong with a script's refusal: a status, one line on stderr with each text of `must_name`,
    no output."""
    status, out, err = result
    problems = []
    if status is None or status == 0:
        problems.append("status %s" % status)
    if len(err.strip().splitlines()) != 1 or not all(text in err for text in must_name):
        problems.append("stderr is not one line naming %r" % must_name)
    if out.strip():
        problems.append("stdout is not empty")
    return ["%s (stdout %r, stderr %r)" % (", ".join(problems), out, err)] if problems else []


def check_taken_ports(program, build):
    failures = []
    # A folder laid out and stopped, with the log of its earlier run; and settings not yet laid out.
    open(os.path.join(program.folder, "logs/rtmpServer.log"), "w").write("the earlier run\n")
    laid_out = folder_state(program.folder)
    fresh = os.path.join(program.top, "fresh")
    os.makedirs(os.path.join(fresh, "conf"))
    shutil.copyfile(os.path.join(program.folder, "conf/startup.xml"), os.path.join(fresh, "conf/startup.xml"))
    fresh_relative = os.path.relpath(fresh, program.source)
    ports = program.ports
    for kind, port, setting in [("TCP", ports["rtmp"], "port"), ("TCP", ports["rtmp"] + 1, "the admin port"),
                                ("TCP", ports["rtsp"], "rtsp_port"), ("TCP", ports["http"], "http_port"),
                                ("UDP", ports["p2p"], "p2p_port")]:
        with held_port(kind, port):
            must_name = ["%s port %d (" % (kind, port), setting]
            for problem in refusal_problems(run_script(program, "make-run-folder.sh", build, fresh_relative), must_name):
                failures.append("make-run-folder.sh with %s taken: %s" % (setting, problem))
            if sorted(folder_state(fresh)) != ["conf/startup.xml"]:
                failures.append("make-run-folder.sh with %s taken laid out %s" % (setting, sorted(folder_state(fresh))))
            for problem in refusal_problems(run_script(program, "start-run-folder.sh", program.relative), must_name):
                failures.append("start-run-folder.sh with %s taken: %s" % (setting, problem))
            if folder_state(program.folder) != laid_out:
                failures.append("start-run-folder.sh with %s taken changed the folder" % setting)
    return failures


def check_second_run(program, build):
    failures = []
    running = folder_state(program.folder)
    must_name = ["zelkhub already runs in %s " % os.path.realpath(program.folder)]
    for name, arguments in [("make-run-folder.sh", [build, program.relative]),
                            ("start-run-folder.sh", [program.relative])]:
        for problem in refusal_problems(run_script(program, name, *arguments), must_name):
            failures.append("a second %s while zelkhub runs: %s" % (name, problem))
        if folder_state(program.folder) != running:
            failures.append("a second %s while zelkhub runs changed the folder" % name)
    failures += check_make_run_refuses(program)
    if program.server.poll() is not None:
        failures.append("the running zelkhub ended")
    return failures


def check_make_run_refuses(program):
    running = folder_state(program.folder)
    started = time.monotonic()
    command = ["make", "--no-print-directory", "-C", program.source, "run", "RUN_FOLDER=" + program.folder]
    make = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=plain_environment(), start_new_session=True)
    try:
        out, err = make.communicate(timeout=REFUSAL_LIMIT_S)
    except subprocess.TimeoutExpired:
        # A make that builds first: it and its build are ended.
        os.killpg(make.pid, signal.SIGKILL)
        out, err = make.communicate()
    took = time.monotonic() - started
    problems = []
    if make.returncode == 0:
        problems.append("status 0")
    if "zelkhub already runs in %s " % os.path.realpath(program.folder) not in err:
        problems.append("no line that it runs")
    if "building" in out + err:
        problems.append("it built first")
    if took > REFUSAL_LIMIT_S:
        problems.append("it took %.1f s" % took)
    if folder_state(program.folder) != running:
        problems.append("it changed the folder")
    if problems:
        return ["make run while zelkhub runs: %s (stdout %r, stderr %r)" % (", ".join(problems), out[-1000:],
                                                                           err[-1000:])]
    return []


def check_first_page(program):
    """While the server runs: "/" answers the repository's page."""
    url = "http://localhost:%d/" % program.ports["http"]
    try:
        # No proxy of the environment: the page is this machine's.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=30) as reply:
            kind, body = reply.headers.get("Content-Type", ""), reply.read()
    except OSError as error:
        return ["%s: %s" % (url, error)]
    expected = open(os.path.join(program.source, "web/index.html"), "rb").read()
    problems = []
    if not kind.startswith("text/html"):
        problems.append("Content-Type %r" % kind)
    if body != expected:
        problems.append("a body of %d bytes that is not web/index.html" % len(body))
    return ["%s: %s" % (url, ", ".join(problems))] if problems else []


def check_edited_page_kept(program, build):
    page = os.path.join(program.folder, "web/index.html")
    open(page, "w").write("<p>the user's own page</p>\n")
    status, out, err = run_script(program, "make-run-folder.sh", build, program.relative)
    if status != 0:
        return ["a lay-out over an edited page: status %s (stdout %r, stderr %r)" % (status, out, err)]
    if open(page).read() != "<p>the user's own page</p>\n":
        return ["a lay-out replaced the page that the user edited"]
    return []


def liveinfo_path(program):
    return os.path.join(program.folder, "conf/liveinfo.xml")


def check_summaries(program):
    """Starts the folder with each channel file in turn; what the summary must and must not say."""
    ports = program.ports
    cases = [
        ("attributes in another order",
         '<lives><live livename="cam" enableHLS="true" id="1" isPush="true" appname="shop" /></lives>',
         ["rtmp://127.0.0.1:%d/shop/cam" % ports["rtmp"], "http://localhost:%d/hls/shop/cam/stream.m3u8" % ports["http"],
          "rtsp://127.0.0.1:%d/shop/cam" % ports["rtsp"], "http://localhost:%d/ts/shop/cam" % ports["http"]],
         ["no live channel"]),
        ("a quote missing",
         '<lives>\n<live id="1" appname="live livename="stream" enableHLS="true" /></lives>',
         ["no live channel: conf/liveinfo.xml does not parse (line 2, column ", "RTMP     port %d" % ports["rtmp"],
          "admin    port %d" % (ports["rtmp"] + 1)],
         ["/live/", "/hls/", "alias="]),
    ]
    failures = []
    kept = open(liveinfo_path(program)).read()
    for name, channels, present, absent in cases:
        open(liveinfo_path(program), "w").write(channels)
        if not program.start():
            failures.append("%s: no summary within 60 s:\n%s" % (name, program.summary))
            program.end()
            continue
        summary = program.summary
        missing = [text for text in present if text not in summary]
        found = [text for text in absent if text in summary]
        if missing or found:
            failures.append("%s: the summary lacks %r and has %r:\n%s" % (name, missing, found, summary))
        status = program.end()
        if status != 0:
            failures.append("%s: a SIGTERM ended the start script with status %s" % (name, status))
    open(liveinfo_path(program), "w").write(kept)
    return failures


def check_logs_kept(program, starts):
    log = program.log()
    problems = []
    if log.count(START_LINE) != starts:
        problems.append("%d starts' lines of %d" % (log.count(START_LINE), starts))
    if "the earlier run\n" not in log:
        problems.append("the earlier run's line is gone")
    if os.path.exists(os.path.join(program.folder, "logs/rtmpServer.log.previous")):
        problems.append("a log was moved aside")
    return ["the log after %d starts: %s" % (starts, ", ".join(problems))] if problems else []


def running_server(folder):
    """The id of the zelkhub process of the folder, or None."""
    program = os.path.join(os.path.realpath(folder), "zelkhub")
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/%s/exe" % entry) == program:
                return int(entry)
        except OSError:
            continue
    return None


def read_until(terminal, wanted, seconds):
    """What the terminal shows until `wanted` appears, the terminal closes or the time is up."""
    seen = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (wanted is None or wanted not in seen):
        ready, _, _ = select.select([terminal], [], [], 1)
        if not ready:
            continue
        try:
            data = os.read(terminal, 4096)
        except OSError:  # the terminal's other side has closed
            break
        if not data:
            break
        seen += data
    return seen


def check_ctrl_c_under_make(program):
    """Ctrl-C on a terminal where make runs the start script, as `make run` does once it has built."""
    makefile = os.path.join(program.top, "run.mk")
    open(makefile, "w").write(".PHONY: run\nrun:\n\t@exec scripts/start-run-folder.sh %s\n" % program.relative)
    child, terminal = pty.fork()
    if child == 0:
        try:
            os.chdir(program.source)
            # As from a terminal's shell, whatever this test's runner ignores.
            for stop in (signal.SIGINT, signal.SIGTERM):
                signal.signal(stop, signal.SIG_DFL)
            os.execvpe("make", ["make", "--no-print-directory", "-f", makefile], plain_environment())
        finally:
            os._exit(127)
    failures = []
    try:
        shown = read_until(terminal, b"UDP rendezvous port", 60)
        if b"UDP rendezvous port" not in shown:
            return ["Ctrl-C under make: no summary within 60 s: %r" % shown]
        # Once it is up, the server has the terminal: Ctrl-C reaches it alone.
        server = running_server(program.folder)

        def server_has_terminal():
            try:
                return os.tcgetpgrp(terminal) == os.getpgid(server)
            except OSError:
                return False

        if server is None or not wait_for(server_has_terminal, 30):
            return ["Ctrl-C under make: the server never had the terminal: %r" % shown]
        os.write(terminal, b"\x03")
        ended, status = 0, 0
        deadline = time.monotonic() + 60
        while ended == 0 and time.monotonic() < deadline:
            shown += read_until(terminal, None, 1)
            ended, status = os.waitpid(child, os.WNOHANG)
            time.sleep(0.1)
        if ended == 0:
            failures.append("Ctrl-C under make: make did not end within 60 s: %r" % shown)
        elif os.waitstatus_to_exitcode(status) != 0:
            failures.append("Ctrl-C under make: make ended with %d: %r" % (os.waitstatus_to_exitcode(status), shown))
        if "stopping: SIGINT received" not in program.log():
            failures.append("Ctrl-C under make: the server did not stop on its SIGINT:\n%s" % program.log()[-3000:])
    finally:
        server = running_server(program.folder)
        if server is not None:
            os.kill(server, signal.SIGKILL)
        try:
            if os.waitpid(child, os.WNOHANG)[0] == 0:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(terminal)
    return failures


def main():
    build, source = sys.argv[1], sys.argv[2]
    program = ProgramFolder(build, source)
    try:
        failures = check_taken_ports(program, build)
        if not program.start():
            failures.append("no summary within 60 s:\n%s\n%s" % (program.summary, program.log()))
        else:
            if "has not opened" in program.summary or program.summary_lacks():
                failures.append("the start's summary lacks %s:\n%s" % (program.summary_lacks(), program.summary))
            if "log: %s/logs/rtmpServer.log" % os.path.realpath(program.folder) not in program.summary:
                failures.append("the start's summary names another log:\n%s" % program.summary)
            failures += check_first_page(program)
            failures += check_second_run(program, build)
            if program.end() != 0:
                failures.append("a SIGTERM did not end the start script with status 0")
            failures += check_edited_page_kept(program, build)
            failures += check_summaries(program)
            failures += check_logs_kept(program, 3)
            failures += check_ctrl_c_under_make(program)
    finally:
        program.stop()
    for failure in failures:
        print("FAILED: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
