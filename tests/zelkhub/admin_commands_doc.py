#!/usr/bin/env python3
"""Sends every example of docs/admin-commands.md, in the page's order, to a server laid out and started
as `make run` does (with the security user and password the page names), and compares each reply with
the one the page documents, so that the page cannot go stale.

Usage: admin_commands_doc.py BUILD_DIR SOURCE_DIR

An example is a ```sh block followed by a line "Reply: `...`" ("…" in it stands for any text) or
"Reply: (empty)". The commands run in the source folder (scripts/admin-command.py), with the default
ports replaced by free ones.
"""
import os
import re
import sys

from program_folder import ProgramFolder, run_shell, with_ports


def examples(page):
    """(command, reply pattern) of each example, in the page's order."""
    found = []
    for match in re.finditer(r"^```sh\n(.*?)^```\nReply: (`[^\n]*`|\(empty\))", page, re.S | re.M):
        command = match.group(1).strip()
        reply = match.group(2)
        if reply == "(empty)":
            pattern = ""
        else:
            pattern = ".*".join(re.escape(piece) for piece in reply[1:-1].split("…"))
        found.append((command, pattern, reply))
    return found


def main():
    build, source = sys.argv[1], sys.argv[2]
    page = open(os.path.join(source, "docs/admin-commands.md")).read()
    cases = examples(page)
    # Every example block has its reply line: a block without one would go unchecked.
    if len(cases) != page.count("```sh\n") or len(cases) < 40:
        print("%d examples with a Reply line, %d sh blocks" % (len(cases), page.count("```sh\n")))
        return 1
    program = ProgramFolder(build, source)
    failures = []
    try:
        program.set_startup({"user": "admin", "password": "secret"})
        if not program.start():
            print("zelkhub did not start:\n%s\n%s" % (program.summary, program.log()))
            return 1
        # The page's replies are those of the default ports.
        defaults = {program.ports["http"]: 8080, program.ports["rtmp"]: 1935}
        for command, pattern, reply in cases:
            checked = with_ports(command, program.ports)
            result = run_shell(checked, source)
            output = result.stdout.rstrip("\n")
            for port, default in defaults.items():
                output = output.replace(":%d," % port, ":%d," % default)
            if result.returncode != 0 or re.fullmatch(pattern, output, re.S) is None:
                failures.append((command, reply, "exit %d, reply %r %s" % (result.returncode, output[:1500],
                                                                          result.stderr[-1000:])))
    finally:
        program.stop()
    for command, reply, why in failures:
        print("FAILED: %s\n  documented: %s\n  got: %s\n" % (command, reply, why))
    print("%d of %d examples gave the documented reply" % (len(cases) - len(failures), len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
