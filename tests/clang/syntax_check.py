#!/usr/bin/env python3
"""Checks that clang compiles the library, the platform and the fuzz targets.

The build is made with g++; the fuzzers need clang. Rather than a second build, every source of
platform/, orvik/ and tests/fuzz/ is put through `clang++ -fsyntax-only` with the flags of its
entry in compile_commands.json (warnings as errors included), which finds what clang refuses at
a fraction of a build's cost. Flags that change only the object code (sanitizers, debug
information) are left out; the precompiled header of g++ is replaced by one of clang's own,
made once per set of flags (and one for the sources built without).

Usage: syntax_check.py <compile_commands.json> <source root> <clang++> <jobs>
(jobs: at most that many clang processes at once, and no more than there are processors)
Prints one block per failing source and a closing line "clang-syntax: N passed, N failed".
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

FOLDERS = ("platform/", "orvik/", "tests/fuzz/")

PRELUDE = """%s
#include <nlohmann/json.hpp>
#include <regex>
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class std::basic_regex<char>;
"""


def checked_flags(command, source):
    """The entry's flags for a syntax check, and the header it precompiles (or None)."""
    args = shlex.split(command)[1:]
    flags, header = [], None
    i = 0
    while i < len(args):
        arg = args[i]
        if arg in ("-o", "-c"):
            i += 2
            continue
        if arg == "-include":
            header = args[i + 1]
            i += 2
            continue
        if arg.startswith(("-fsanitize", "-fno-sanitize", "-g")) or arg in (
            "-fno-omit-frame-pointer",
            "-Winvalid-pch",
        ) or arg == source:
            i += 1
            continue
        flags.append(arg)
        i += 1
    return flags, header


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main():
    database, root, clang = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
    jobs = max(1, min(int(sys.argv[4]), os.cpu_count() or 1))
    with open(database) as f:
        entries = json.load(f)
    work, seen = [], set()
    for entry in entries:
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        relative = os.path.relpath(source, root)
        if not relative.startswith(FOLDERS):
            continue
        command = entry.get("command") or shlex.join(entry["arguments"])
        flags, header = checked_flags(command, entry["file"])
        if (source, tuple(flags), header) in seen:
            continue  # one source built into several targets alike (the fuzzers' main)
        seen.add((source, tuple(flags), header))
        work.append((relative, source, entry["directory"], flags, header))
    if not work:
        print("clang-syntax: no source of " + ", ".join(FOLDERS) + " in " + database)
        return 1

    failed = []
    with tempfile.TemporaryDirectory(prefix="clang-syntax-") as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # One clang precompiled header per header and set of flags, for sources built without
        # one too. The JSON type and regular expressions are instantiated in it once, not again
        # in every source that uses them: that is most of the time a source takes.
        pchs = {}
        for _, _, cwd, flags, header in work:
            key = (header, tuple(flags))
            if key not in pchs:
                out = os.path.join(scratch, "pch%d.pch" % len(pchs))
                wrapper = out + ".hxx"
                with open(wrapper, "w") as f:
                    f.write(PRELUDE % ('#include "%s"' % header if header else ""))
                pchs[key] = (out, pool.submit(run, [clang, *flags, "-fpch-instantiate-templates",
                                                    "-x", "c++-header", wrapper, "-o", out], cwd))
        for key, (out, future) in pchs.items():
            code, text = future.result()
            if code != 0:
                print("clang cannot precompile %s:\n%s" % (key[0], text))
                return 1
        checks = []
        for relative, source, cwd, flags, header in work:
            pch = pchs[(header, tuple(flags))][0]
            checks.append((relative, pool.submit(run, [clang, "-fsyntax-only", *flags, "-include-pch", pch,
                                                       source], cwd)))
        for relative, future in checks:
            code, text = future.result()
            if code != 0:
                failed.append(relative)
                print("FAILED %s\n%s" % (relative, text))
    print("clang-syntax: %d passed, %d failed" % (len(work) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
