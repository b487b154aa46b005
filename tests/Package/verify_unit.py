#!/usr/bin/env python3
"""systemd's own check of the filter's system units, with the units' program replaced by the
build's.

Usage: verify_unit.py FILTER_PROGRAM UNIT_FILE...
Exits 77 (skipped) where systemd-analyze is missing.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

program, unit_files = sys.argv[1], sys.argv[2:]

analyze = shutil.which("systemd-analyze")
if analyze is None:
    print("skipped: systemd-analyze is not installed (Debian package systemd)")
    sys.exit(77)

with tempfile.TemporaryDirectory() as directory:
    # Side by side, so that the units they name are found.
    units = []
    for unit_file in unit_files:
        text = pathlib.Path(unit_file).read_text()
        # The installed path does not exist on a build machine; everything else is checked as
        # installed.
        text, replaced = re.subn(r"^(ExecStart=|ConditionPathExists=)/\S+/VantryFilter\b",
                                 rf"\g<1>{program}", text, flags=re.M)
        if not re.search(r"^ExecStart=", text, flags=re.M) or replaced == 0:
            sys.exit(f"{unit_file} has no ExecStart line running the filter")
        unit = pathlib.Path(directory, pathlib.Path(unit_file).name)
        unit.write_text(text)
        units.append(str(unit))
    result = subprocess.run([analyze, "verify", "--man=no", *units], capture_output=True,
                            text=True, cwd=directory)
# An unknown or misspelt key is only a warning, so any word from the check fails the test.
output = (result.stdout + result.stderr).strip()
if result.returncode != 0 or output:
    sys.exit(f"systemd-analyze verify exited {result.returncode}:\n{output}")
print(", ".join(pathlib.Path(unit).name for unit in unit_files), "verified")
