#!/usr/bin/python3
# Independent answer to the sign-up check: the first n for which SHA-256 of
# challenge "." n has at least the given number of leading zero bits.
import hashlib
import sys


def leading_zero_bits(digest):
    value = int.from_bytes(digest, "big")
    return len(digest) * 8 - value.bit_length()


def solve(challenge, bits):
    n = 0
    while True:
        digest = hashlib.sha256(f"{challenge}.{n}".encode()).digest()
        if leading_zero_bits(digest) >= bits:
            return n
        n += 1


for arg in sys.argv[1:]:
    challenge, bits = arg.rsplit(":", 1)
    print(solve(challenge, int(bits)))
