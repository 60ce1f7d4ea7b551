#!/usr/bin/env python3
"""sign_list.py KEY LIST [SIGNATURE]

Signs a server list with an Ed25519 private key in PEM (KEY) and writes the
signature the program checks: the 64-byte Ed25519 signature over the list's
exact bytes, base64 on one line, to SIGNATURE (LIST.sig when not given).
Uses the openssl command."""

import base64
import os
import subprocess
import sys


def sign(key, list_path, signature_path=None):
    signature_path = signature_path or list_path + ".sig"
    raw = subprocess.run(
        ["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key,
         "-in", list_path],
        check=True, stdout=subprocess.PIPE).stdout
    if len(raw) != 64:
        raise SystemExit("%s: not an Ed25519 key" % key)
    with open(signature_path + ".tmp", "w") as f:
        f.write(base64.b64encode(raw).decode() + "\n")
    os.replace(signature_path + ".tmp", signature_path)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    sign(*argv)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
