#!/usr/bin/env python3
"""Checks scripts/make-run-folder.sh and scripts/start-run-folder.sh as `make run` calls them: from the
repository's folder, with the program folder relative to it (free ports in place of the defaults).

Usage: run_folder_scripts.py BUILD_DIR SOURCE_DIR

- Neither script touches a folder whose zelkhub could not start: while a port of its settings is taken
  (each of the five in turn), each ends with one line that names the port and a non-zero status.
- The start prints the ports and URLs of the settings at once, with the log's path.
- While that zelkhub runs, a second lay-out and a second start of the folder each end with one line and
  a non-zero status, leaving the running server's programs, settings and log as they are.
"""
import contextlib
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys

from program_folder import ProgramFolder

SCRIPT_TIMEOUT_S = 60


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
    if program.server.poll() is not None:
        failures.append("the running zelkhub ended")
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
            failures += check_second_run(program, build)
    finally:
        program.stop()
    for failure in failures:
        print("FAILED: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
