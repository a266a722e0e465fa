"""A single-level wavelet transform: split a signal, then rebuild it."""

import math

import transform

x = [1.0, 2.0, 3.0, 4.0, 5.0]

# Haar (wavelet_type 1): pairwise sums and differences divided by sqrt(2).
# The edge sample is repeated, so the last pair is (5, 5).
approximation, detail = transform.dwt(x, 1)
print(
    "Haar approximation * sqrt(2):", [round(a * math.sqrt(2), 12) for a in approximation]
)  # [3.0, 7.0, 10.0]
print("Haar detail * sqrt(2):      ", [round(d * math.sqrt(2), 12) for d in detail])  # [-1.0, -1.0, 0.0]

# idwt needs the length of the signal to rebuild.
print("rebuilt:", [round(v, 12) for v in transform.idwt(approximation, detail, 1, len(x))])  # x again

# Longer filters (N vanishing moments, 2N taps) give more coefficients near
# the edges: floor((len(x) + 2N - 1) / 2) of each kind.
signal = [math.sin(i / 3.0) for i in range(16)]
for n in (2, 4, 10):
    a, d = transform.dwt(x=signal, wavelet_type=n)
    rebuilt = transform.idwt(a, d, n, len(signal))
    error = max(abs(u - v) for u, v in zip(rebuilt, signal))
    print(f"db{n}: {len(a)} + {len(d)} coefficients, reconstruction error {error:.1e}")

# How many levels a signal of 1,000 samples usefully takes.
print("levels for 1000 samples:", {n: transform.wmaxlev(1000, n) for n in (1, 2, 10)})  # {1: 9, 2: 8, 10: 5}
