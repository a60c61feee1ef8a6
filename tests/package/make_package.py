#!/usr/bin/python3
"""Makes the Debian package from this build with CPack, for the package tests.

usage: make_package.py CPACK CPACK-CONFIG OUTPUT-FOLDER
Leaves exactly one orvanta_*.deb in OUTPUT-FOLDER. Ends with 77 (skipped) when
a tool that making the package needs is missing.
"""

import glob
import os
import shutil
import subprocess
import sys

SKIPPED = 77
TOOLS = {"dpkg-deb": "dpkg", "dpkg-shlibdeps": "dpkg-dev", "file": "file", "rsvg-convert": "librsvg2-bin"}


def main():
    cpack, config, output = sys.argv[1:4]
    missing = ["%s (%s)" % (tool, package) for tool, package in TOOLS.items() if not shutil.which(tool)]
    if missing:
        print("SKIP: cannot make the package without " + ", ".join(missing))
        return SKIPPED
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    made = subprocess.run([cpack, "--config", config, "-G", "DEB", "-B", output], capture_output=True, text=True)
    if made.returncode != 0:
        print(made.stdout + made.stderr)
        print("FAIL: cpack ended with %d" % made.returncode)
        return 1
    packages = glob.glob(os.path.join(output, "orvanta_*.deb"))
    if len(packages) != 1:
        print("FAIL: cpack made %s" % packages)
        return 1
    print("PASS: made " + packages[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
