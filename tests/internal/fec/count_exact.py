#!/usr/bin/python3
"""Exact parity counts for the fec tests, computed with rational arithmetic.

For n packets at loss fraction p: 0 when n < 1 or p < 0.003; else, with m = n // 2 kept
within 1..64 and q = min(1.5 p, 0.5), the least k in 1..m-1 for which the chance that more
than k of n + k packets are lost (each independently with probability q) is at most
0.004; else m.

Prints one line per case: "n p count near", where p is the decimal text the C++ test
parses and near is 1 when a decisive chance lies within a billionth of the bound, so that
rounding in floating point may fairly decide either way.
"""
from fractions import Fraction
from math import comb

BOUND = Fraction(4, 1000)
NEAR = BOUND / 10**9

SIZES = [1, 2, 3, 4, 5, 7, 8, 10, 16, 17, 24, 31, 32, 33, 48, 64, 100, 127, 128, 129, 200, 255]
LOSSES = ["0", "0.001", "0.002", "0.0029", "0.003", "0.004", "0.005", "0.0075", "0.01",
          "0.015", "0.02", "0.03", "0.05", "0.07", "0.1", "0.15", "0.2", "0.25", "0.3",
          "0.33", "0.4", "0.5", "0.75", "1"]


def count(n, p):
    if n < 1 or p < Fraction(3, 1000):
        return 0, False
    m = min(max(n // 2, 1), 64)
    q = min(Fraction(3, 2) * p, Fraction(1, 2))
    a, b = q.numerator, q.denominator
    near = False
    for k in range(1, m):
        total = n + k
        kept = sum(comb(total, i) * a**i * (b - a)**(total - i) for i in range(k + 1))
        whole = b**total
        tail = Fraction(whole - kept, whole)
        if abs(tail - BOUND) <= NEAR:
            near = True
        if tail <= BOUND:
            return k, near
    return m, near


def main():
    for n in SIZES:
        for text in LOSSES:
            k, near = count(n, Fraction(text))
            print(n, text, k, int(near))


if __name__ == "__main__":
    main()
