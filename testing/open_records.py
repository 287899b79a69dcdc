"""Prints a task's record file with its sealed lines opened, one JSON line each.

usage: open_records.py KEY_FILE RECORD_FILE
A sealed line is "~" and the unpadded standard base64 of a 24-byte nonce, then
XChaCha20-Poly1305 (IETF) of the line under the 32-byte key, with no extra data.
Opened with PyNaCl, independently of the program's own code.
"""
import stand_in_life  # first: the stand-in ends with the process that started it
import base64
import sys

import nacl.bindings as sodium


def main():
    key = open(sys.argv[1], "rb").read()
    for line in open(sys.argv[2], encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("~"):
            raw = base64.b64decode(line[1:] + "=" * (-len(line[1:]) % 4))
            line = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(raw[24:], None, raw[:24], key).decode()
        print(line)


if __name__ == "__main__":
    main()
