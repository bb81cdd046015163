#!/usr/bin/env python3
"""Runs every command of the README's "Try it" blocks as written against a program folder laid out and
started as `make run` does, with the default settings of conf/, and checks that the start's output
ends with where the services are.

Usage: readme_try_it.py BUILD_DIR SOURCE_DIR

The only changes to the commands: the ports of the default settings become free ports (so that runs
in other build folders do not collide), ffplay becomes ffprobe (no display here; its output must name
a video stream), and curl gets --fail so that an error status fails the command. Commands that make
media (ffmpeg) run first, the live publisher in the background for the whole run; the others run in
the README's order, in a folder holding run/ and scripts/ as the repository does. A "StartRecord" must
answer the path of the file it records into.
"""
import os
import re
import signal
import subprocess
import sys

from program_folder import ProgramFolder, run_shell, wait_for, with_ports

# The first HLS segment of the default settings (`hls duration` 10 s) is listed once it is complete,
# after a key frame that follows its duration; on a loaded machine that can take a while.
PLAYLIST_WAIT_S = 90


def try_it_blocks(readme):
    """The fenced blocks that a "Try it" in the text before them introduces, as lists of commands."""
    blocks = []
    previous_end = 0
    for match in re.finditer(r"^ *```\n(.*?)^ *```$", readme, re.S | re.M):
        before = readme[previous_end:match.start()]
        previous_end = match.end()
        if "Try it" in before[-300:]:
            lines = [line.strip() for line in match.group(1).splitlines()]
            blocks.append([line for line in lines if line])
    return blocks


def as_checked(command):
    if command.startswith("ffplay "):
        return "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + command[len("ffplay "):]
    if command.startswith("curl "):
        return "curl --fail -sS " + command[len("curl "):]
    return command


def run_commands(program, commands):
    failures = []
    publisher = None
    try:
        for command in [c for c in commands if c.startswith("ffmpeg ")]:
            checked = with_ports(command, program.ports)
            print("$ " + checked, flush=True)
            if " -re " in command:
                publisher = subprocess.Popen(["bash", "-c", "exec " + checked], cwd=program.top,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
            else:
                result = run_shell(checked, program.top)
                if result.returncode != 0:
                    failures.append((command, result.stderr[-2000:]))
        playlist = os.path.join(program.folder, "data/live/stream/stream.m3u8")
        if not wait_for(lambda: os.path.exists(playlist) and ".ts" in open(playlist).read(), PLAYLIST_WAIT_S):
            failures.append(("(the HLS playlist of live/stream)", "no segment listed after %d s" % PLAYLIST_WAIT_S))
        for command in [c for c in commands if not c.startswith("ffmpeg ")]:
            checked = as_checked(with_ports(command, program.ports))
            print("$ " + checked, flush=True)
            result = run_shell(checked, program.top)
            ok = result.returncode == 0
            if command.startswith("ffplay "):
                ok = ok and "video" in result.stdout
            if command.startswith("python3 "):
                ok = ok and '"rtmp":' in result.stdout
            if " StartRecord " in command:
                recorded = r"%s/data/live/stream/\S+\.flv\n" % re.escape(os.path.realpath(program.folder))
                ok = ok and re.fullmatch(recorded, result.stdout) is not None
            if not ok:
                failures.append((command, "exit %d\n%s%s" % (result.returncode, result.stdout[-1000:],
                                                               result.stderr[-2000:])))
        if publisher is None or publisher.poll() is not None:
            failures.append(("(the publisher)", "none, or it ended during the run"))
    finally:
        if publisher is not None and publisher.poll() is None:
            publisher.send_signal(signal.SIGKILL)
            publisher.wait()
    return failures


def main():
    build, source = sys.argv[1], sys.argv[2]
    blocks = try_it_blocks(open(os.path.join(source, "README.md")).read())
    if len(blocks) < 5:
        print("found only %d Try it blocks in README.md" % len(blocks))
        return 1
    commands = [command for block in blocks for command in block]
    program = ProgramFolder(build, source)
    os.symlink(os.path.join(source, "scripts"), os.path.join(program.top, "scripts"))
    try:
        if not program.start():
            print("zelkhub did not start as make run starts it:\n%s\n%s" % (program.summary, program.log()))
            return 1
        missing = program.summary_lacks()
        if missing:
            print("the start's summary lacks %s:\n%s" % (missing, program.summary))
            return 1
        failures = run_commands(program, commands)
    finally:
        program.stop()
    for command, why in failures:
        print("FAILED: %s\n%s\n" % (command, why))
    print("%d of %d commands ran as written" % (len(commands) - len(failures), len(commands)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
