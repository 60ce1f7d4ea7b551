#!/usr/bin/env python3
"""make_packages.py ROOT NAME:VERSION[:EXTRA_BYTES[:SMALL_ENTRIES]] ...

Writes sample device packages below ROOT/mavel/ as the update server serves
them: FW_<major>_<minor>/html_dd.zip for each version (three entries:
static/index.html, static/app.js with EXTRA_BYTES random bytes, and
nabto/unabto_queries.xml, then SMALL_ENTRIES small files static/many/N.txt)
and the server list DEVICE_DRIVER_FW_LIST4.txt
with one line per package, in the order given."""

import os
import sys
import zipfile

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>{name} {version:06d}</title>
<script src="app.js"></script></head>
<body><h1>Package {name}</h1><p>Version {version:06d}</p></body></html>
"""

QUERIES = """<unabto_queries>
  <query name="ping.json" description="Ping" id="1">
    <request>
      <parameter name="ping" type="uint32"/>
    </request>
    <response format="json">
      <parameter name="pong" type="uint32"/>
    </response>
  </query>
</unabto_queries>
"""


def folder_name(version):
    return "FW_%d_%02d" % (version // 10000, version // 100 % 100)


def make_package(path, name, version, extra, small_entries=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("static/index.html", PAGE.format(name=name, version=version))
        script = "// %s\n" % name
        if extra:
            z.writestr("static/app.js", script.encode() + os.urandom(extra),
                       compress_type=zipfile.ZIP_STORED)
        else:
            z.writestr("static/app.js", script)
        z.writestr("nabto/unabto_queries.xml", QUERIES)
        for i in range(small_entries):
            z.writestr("static/many/%d.txt" % i,
                       ("%s entry %d\n" % (name, i)) * 4)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.join(argv[0], "mavel")
    lines = []
    for package in argv[1:]:
        fields = package.split(":")
        name, version = fields[0], int(fields[1])
        extra = int(fields[2]) if len(fields) > 2 else 0
        small = int(fields[3]) if len(fields) > 3 else 0
        make_package(os.path.join(root, folder_name(version), "html_dd.zip"),
                     name, version, extra, small)
        lines.append("FIRMWARE_FOLDER_NAME=%s;DEVICE_DRIVER_VERSION=%06d;"
                     "DEVICE_DRIVER_UPDT=1;\n" % (name, version))
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "DEVICE_DRIVER_FW_LIST4.txt"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
