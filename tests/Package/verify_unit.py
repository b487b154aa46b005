#!/usr/bin/env python3
"""systemd's own check of the filter's system unit, with the unit's program replaced by the build's.

Usage: verify_unit.py UNIT_FILE FILTER_PROGRAM
Exits 77 (skipped) where systemd-analyze is missing.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

unit_file, program = sys.argv[1:3]

analyze = shutil.which("systemd-analyze")
if analyze is None:
    print("skipped: systemd-analyze is not installed (Debian package systemd)")
    sys.exit(77)

text = pathlib.Path(unit_file).read_text()
# The installed path does not exist on a build machine; everything else is checked as installed.
text, replaced = re.subn(r"^ExecStart=\S+", f"ExecStart={program}", text, count=1, flags=re.M)
if replaced != 1:
    sys.exit(f"{unit_file} has no ExecStart line")

with tempfile.TemporaryDirectory() as directory:
    unit = pathlib.Path(directory, "vantryfilter.service")
    unit.write_text(text)
    result = subprocess.run([analyze, "verify", "--man=no", str(unit)],
                            capture_output=True, text=True)
# An unknown or misspelt key is only a warning, so any word from the check fails the test.
output = (result.stdout + result.stderr).strip()
if result.returncode != 0 or output:
    sys.exit(f"systemd-analyze verify exited {result.returncode}:\n{output}")
print("vantryfilter.service verified")
