#!/usr/bin/env python3
"""Checks scripts/configure-build.sh and scripts/build-with-progress.sh, the build steps of `make run`, on a
small project of their own (the scripts configure the folder above their own, as in the repository).

Usage: build_scripts.py SOURCE_DIR

- A build folder that make files were generated into is configured again for Ninja, and again without
  change once it is Ninja's.
- The quiet build shows a line at each tenth of the way, in order, and each warning as it comes, and
  none of Ninja's own lines; with nothing to do it shows nothing; a compile error shows with its
  command, and the build ends with a non-zero status.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCES = 20
WARNING = "the marked source's warning"
TIMEOUT_S = 600


def run(command, cwd):
    """(status, output) of a command, stdout and stderr together."""
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=TIMEOUT_S)
    return done.returncode, done.stdout


def make_project(source, top):
    """A project of SOURCES files in one program, one of which warns, and the two scripts."""
    os.makedirs(os.path.join(top, "scripts"))
    for name in ("configure-build.sh", "build-with-progress.sh"):
        shutil.copy2(os.path.join(source, "scripts", name), os.path.join(top, "scripts", name))
    names = []
    for index in range(SOURCES):
        name = "part%d.cpp" % index
        text = "int part%d() { return %d; }\n" % (index, index)
        if index == SOURCES // 2:
            text += '#warning "%s"\n' % WARNING
        open(os.path.join(top, name), "w").write(text)
        names.append(name)
    open(os.path.join(top, "main.cpp"), "w").write("int main() { return 0; }\n")
    open(os.path.join(top, "CMakeLists.txt"), "w").write(
        "cmake_minimum_required(VERSION 3.20)\nproject(progress LANGUAGES CXX)\n"
        "add_executable(program main.cpp %s)\n" % " ".join(names))


def generator_of(build):
    text = open(os.path.join(build, "CMakeCache.txt")).read()
    found = re.search(r"^CMAKE_GENERATOR:INTERNAL=(.*)$", text, re.MULTILINE)
    return found.group(1) if found else None


def check_configure(top, build):
    failures = []
    status, out = run(["cmake", "-S", top, "-B", build, "-G", "Unix Makefiles"], top)
    if status != 0:
        return ["the make files were not generated: %s" % out]
    for attempt in ("from make files", "once it is Ninja's"):
        status, out = run([os.path.join(top, "scripts/configure-build.sh"), build, "Ninja"], top)
        if status != 0 or generator_of(build) != "Ninja":
            failures.append("configure %s: status %d, generator %s: %s" % (attempt, status, generator_of(build), out))
    return failures


def check_build(top, build):
    failures = []
    build_command = [os.path.join(top, "scripts/build-with-progress.sh"), build, "2", "program"]
    status, out = run(build_command, top)
    lines = out.splitlines()
    tenths = [int(line.strip()[:-1]) for line in lines if re.fullmatch(r"  \d+%", line)]
    if status != 0:
        failures.append("the build ended with status %d: %s" % (status, out))
    if len(tenths) < 5 or tenths != sorted(set(tenths)) or not all(0 < tenth < 100 and tenth % 10 == 0 for tenth in tenths):
        failures.append("the tenths shown are %s: %s" % (tenths, out))
    if not any(WARNING in line and "warning" in line for line in lines):
        failures.append("the warning is not shown: %s" % out)
    if any(line.startswith("ninja:") or re.match(r"\[\d+/\d+\]", line) for line in lines):
        failures.append("Ninja's own lines are shown: %s" % out)

    status, out = run(build_command, top)
    if status != 0 or out.strip():
        failures.append("with nothing to build: status %d, output %r" % (status, out))

    open(os.path.join(top, "main.cpp"), "a").write("int broken = ;\n")
    status, out = run(build_command, top)
    if status == 0 or "error:" not in out or "main.cpp" not in out:
        failures.append("a compile error: status %d, output %r" % (status, out))
    return failures


def main():
    source = sys.argv[1]
    top = tempfile.mkdtemp(prefix="zelk-build-scripts-")
    try:
        make_project(source, top)
        build = os.path.join(top, "build")
        failures = check_configure(top, build)
        if not failures:
            failures = check_build(top, build)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    for failure in failures:
        print("FAILED: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
