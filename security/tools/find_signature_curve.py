#!/usr/bin/env python3
"""Finds the public constants of the recording signature's curve.

The field GF(2^255) is built as GF(2^15)[t] / (t^17 + t^3 + 1), with
GF(2^15) = GF(2)[x] / (x^15 + x + 1). Both trinomials are checked here:
x^15 + x + 1 must be primitive (x generates all 2^15 - 1 non-zero elements),
and t^17 + t^3 + 1, irreducible over GF(2), stays irreducible over GF(2^15)
because gcd(17, 15) = 1.

The curve is y^2 + x*y = x^3 + b with b taken from GF(2^15), so the curve is
defined over the small field and its point count over GF(2^255) follows from
the count over GF(2^15) (counted here point by point) through the Frobenius
trace recurrence. The search walks b = 1, 2, 3, ... (15-bit polynomial-basis
values) and keeps the first b for which #E(GF(2^255)) / #E(GF(2^15)) is a
prime of 241 bits: that prime is the order r of the base point, and the
cofactor is h = #E(GF(2^15)).

The base point is h * P for the first point P whose x coordinate is drawn
from SHA-256("velvane recording signature base point " + counter) (17
coefficients of 15 bits) such that h * P has 17 coefficients in both
coordinates. Since r is prime and r * G is the point at infinity while G is
not, G has order exactly r.

Run it to print the constants that security/RecordingSignature.cpp compiles
in; nothing in the build runs it.
"""

import hashlib
import random

Q_BITS = 15
Q = 1 << Q_BITS
Q1 = Q - 1
SMALL_POLY = (1 << 15) | (1 << 1) | 1  # x^15 + x + 1
DEGREE = 17
MIDDLE = 3  # t^17 + t^3 + 1

# ---- GF(2^15) ------------------------------------------------------------------

ANTILOG = [0] * Q
LOG = [0] * Q
value = 1
for i in range(Q1):
    ANTILOG[i] = value
    value <<= 1
    if value & Q:
        value ^= SMALL_POLY
assert value == 1
assert len(set(ANTILOG[:Q1])) == Q1, "x^15 + x + 1 is not primitive"
ANTILOG[Q1] = ANTILOG[0]
for i in range(Q1):
    LOG[ANTILOG[i]] = i
LOG[0] = Q1


def smul(a, b):
    if a == 0 or b == 0:
        return 0
    return ANTILOG[(LOG[a] + LOG[b]) % Q1]


def sdiv(a, b):
    assert b != 0
    if a == 0:
        return 0
    return ANTILOG[(LOG[a] - LOG[b]) % Q1]


def sinv(a):
    return sdiv(1, a)


def strace(a):
    total, power = 0, a
    for _ in range(Q_BITS):
        total ^= power
        power = smul(power, power)
    assert total in (0, 1)
    return total


# ---- t^17 + t^3 + 1 irreducible over GF(2) ----------------------------------------


def gf2_mulmod(a, b, modulus, degree):
    result = 0
    while b:
        if b & 1:
            result ^= a
        b >>= 1
        a <<= 1
        if a >> degree & 1:
            a ^= modulus
    return result


def check_big_trinomial():
    modulus = (1 << DEGREE) | (1 << MIDDLE) | 1
    # 17 is prime: irreducible when t^(2^17) = t and there is no linear factor.
    power = 0b10
    for _ in range(DEGREE):
        power = gf2_mulmod(power, power, modulus, DEGREE)
    assert power == 0b10
    assert modulus & 1 and bin(modulus).count("1") % 2 == 1


check_big_trinomial()

# ---- GF(2^255) as lists of 17 small-field coefficients -----------------------------


def fnorm(a):
    a = list(a)
    while a and a[-1] == 0:
        a.pop()
    return a


def fadd(a, b):
    n = max(len(a), len(b))
    return fnorm([(a[i] if i < len(a) else 0) ^ (b[i] if i < len(b) else 0) for i in range(n)])


def freduce(product):
    product = list(product)
    for i in range(len(product) - 1, DEGREE - 1, -1):
        c = product[i]
        if c:
            product[i] = 0
            product[i - DEGREE + MIDDLE] ^= c
            product[i - DEGREE] ^= c
    return fnorm(product[:DEGREE])


def fmul(a, b):
    if not a or not b:
        return []
    product = [0] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        if x:
            for j, y in enumerate(b):
                if y:
                    product[i + j] ^= smul(x, y)
    return freduce(product)


def fsquare(a):
    return fmul(a, a)


def fpow2k(a, k):
    for _ in range(k):
        a = fsquare(a)
    return a


def finv(a):
    assert a
    # a^(2^255 - 2): a^-1 in a field of 2^255 elements.
    result, base, e = [1], a, (1 << 255) - 2
    while e:
        if e & 1:
            result = fmul(result, base)
        base = fsquare(base)
        e >>= 1
    return result


def ftrace(a):
    total, power = [], a
    for _ in range(255):
        total = fadd(total, power)
        power = fsquare(power)
    assert total in ([], [1])
    return 1 if total else 0


def fhalftrace(c):
    # 255 is odd: z = sum of c^(4^i), i = 0 .. 127, solves z^2 + z = c when Tr(c) = 0.
    total, power = [], c
    for _ in range(128):
        total = fadd(total, power)
        power = fpow2k(power, 2)
    return total


# ---- Curve arithmetic (a = 0) --------------------------------------------------------

INFINITY = None


def padd(p, q):
    if p is INFINITY:
        return q
    if q is INFINITY:
        return p
    (x1, y1), (x2, y2) = p, q
    if x1 == x2:
        if y1 == y2:
            return pdouble(p)
        return INFINITY
    lam = fmul(fadd(y1, y2), finv(fadd(x1, x2)))
    x3 = fadd(fadd(fadd(fsquare(lam), lam), x1), x2)
    y3 = fadd(fadd(fmul(lam, fadd(x1, x3)), x3), y1)
    return (x3, y3)


def pdouble(p):
    if p is INFINITY:
        return INFINITY
    x, y = p
    if not x:
        return INFINITY
    lam = fadd(x, fmul(y, finv(x)))
    x3 = fadd(fsquare(lam), lam)
    y3 = fadd(fadd(fsquare(x), fmul(lam, x3)), x3)
    return (x3, y3)


def pmul(k, p):
    result = INFINITY
    while k:
        if k & 1:
            result = padd(result, p)
        p = pdouble(p)
        k >>= 1
    return result


def on_curve(p, b):
    x, y = p
    return fadd(fadd(fsquare(y), fmul(x, y)), fadd(fmul(fsquare(x), x), [b])) == []


# ---- Counting and primality ------------------------------------------------------


def count_small(b):
    # x = 0 gives y^2 = b: one point. x != 0: y = x z, z^2 + z = x + b / x^2,
    # two points when that has trace 0.
    count = 2  # infinity and (0, sqrt(b))
    for x in range(1, Q):
        c = x ^ sdiv(b, smul(x, x))
        if strace(c) == 0:
            count += 2
    return count


def is_probable_prime(n, rounds=48):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rng = random.Random(n)
    for _ in range(rounds):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def big_count(n_small):
    t = Q + 1 - n_small
    s_prev, s_cur = 2, t
    for _ in range(DEGREE - 1):
        s_prev, s_cur = s_cur, t * s_cur - Q * s_prev
    return Q**DEGREE + 1 - s_cur


def find_b():
    for b in range(1, Q):
        n_small = count_small(b)
        total = big_count(n_small)
        assert total % n_small == 0
        r = total // n_small
        if r.bit_length() == 241 and is_probable_prime(r):
            return b, n_small, r
    raise SystemExit("no curve found")


def coefficients_from_seed(counter):
    digest = hashlib.sha256(b"velvane recording signature base point %d" % counter).digest()
    digest += hashlib.sha256(digest).digest()
    bits = int.from_bytes(digest, "big")
    return [(bits >> (15 * i)) & 0x7FFF for i in range(DEGREE)]


def find_base_point(b, h, r):
    counter = 0
    while True:
        x = fnorm(coefficients_from_seed(counter))
        counter += 1
        if len(x) != DEGREE:
            continue
        c = fadd(x, fmul([b], finv(fsquare(x))))
        if ftrace(c):
            continue
        z = fhalftrace(c)
        p = (x, fmul(x, z))
        assert on_curve(p, b)
        g = pmul(h, p)
        if g is INFINITY or len(g[0]) != DEGREE or len(g[1]) != DEGREE:
            continue
        assert pmul(r, g) is INFINITY
        return counter - 1, g


def main():
    b, h, r = find_b()
    print("b = 0x%04x" % b)
    print("cofactor h = #E(GF(2^15)) = %d" % h)
    print("order r = %d (%d bits)" % (r, r.bit_length()))
    counter, (gx, gy) = find_base_point(b, h, r)
    print("base point from counter %d" % counter)
    words = []
    v = r
    while v:
        words.append(v & 0xFFFF)
        v >>= 16
    print("r words (least significant first, %d): {%s}" % (len(words), ", ".join("0x%04x" % w for w in words)))
    print("Gx: {%s}" % ", ".join("0x%04x" % c for c in gx))
    print("Gy: {%s}" % ", ".join("0x%04x" % c for c in gy))


if __name__ == "__main__":
    main()
