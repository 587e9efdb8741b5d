"""The scrubber's card, IBAN and identity-number decisions against python-stdnum.

Generates a few hundred valid and invalid numbers, scrubs them in one run of
analytics_tool and checks that each became its placeholder exactly when stdnum
calls it valid.
"""
import random
import subprocess
import sys

from stdnum import iban, luhn
from stdnum.se import orgnr, personnummer


def groups(text, size=4):
    return " ".join(text[i:i + size] for i in range(0, len(text), size))


def cases(rng):
    for _ in range(150):
        body = "4" + "".join(rng.choice("0123456789") for _ in range(14))
        good = body + luhn.calc_check_digit(body)
        number = good if rng.random() < 0.5 else body + str((int(good[-1]) + rng.randint(1, 9)) % 10)
        yield groups(number), "<card>", luhn.is_valid(number)
    for _ in range(150):
        bban = "".join(rng.choice("0123456789") for _ in range(18))
        check = iban.calc_check_digits("DE00" + bban)
        if rng.random() < 0.5:
            check = "%02d" % ((int(check) + rng.randint(1, 90)) % 99)
        number = "DE" + check + bban
        yield groups(number), "<iban>", iban.is_valid(number)
    for _ in range(150):
        day = rng.randint(1, 28) + (60 if rng.random() < 0.3 else 0)
        body = "%02d%02d%02d%03d" % (rng.randint(0, 99), rng.randint(1, 12), day, rng.randint(0, 999))
        good = body + luhn.calc_check_digit(body)
        number = good if rng.random() < 0.5 else body + str((int(good[-1]) + rng.randint(1, 9)) % 10)
        long_form = rng.random() < 0.3
        text = ("19" if long_form else "") + number[:6] + "-" + number[6:]
        # This stdnum takes no coordination numbers (day plus 60, always a real date here):
        # they are checked by their Luhn digit alone.
        valid = luhn.is_valid(number) if day > 60 else personnummer.is_valid(text)
        yield text, "<id-number>", valid
    for _ in range(60):
        body = "%d%d%d%06d" % (rng.randint(1, 9), rng.randint(0, 9), rng.randint(2, 9), rng.randint(0, 999999))
        good = body + luhn.calc_check_digit(body)
        number = good if rng.random() < 0.5 else body + str((int(good[-1]) + rng.randint(1, 9)) % 10)
        text = number[:6] + "-" + number[6:]
        yield text, "<id-number>", orgnr.is_valid(text)


def main():
    tool = sys.argv[1]
    rng = random.Random(45)
    table = list(cases(rng))
    text = "".join("n: %s .\n" % number for number, _, _ in table)
    out = subprocess.run([tool, "scrub"], input=text.encode(), capture_output=True, check=True).stdout.decode()
    lines = out.split("\n")
    wrong = []
    for (number, placeholder, valid), line in zip(table, lines):
        if (line == "n: %s ." % placeholder) != valid:
            wrong.append("%s (stdnum: %s) -> %s" % (number, "valid" if valid else "invalid", line))
    kinds = {p: sum(1 for _, q, v in table if q == p and v) for _, p, _ in table}
    print("checked %d numbers, valid per kind: %s" % (len(table), kinds))
    if wrong:
        print("\n".join(wrong))
        sys.exit(1)


main()
