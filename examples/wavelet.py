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

# numpy arrays: arrays out, any axis, several levels at once.
try:
    import numpy as np
except ImportError:  # numpy is optional
    np = None
if np is not None:
    rows = np.sin(np.arange(4 * 64).reshape(4, 64) / 5.0)  # 4 signals of 64 samples
    a, d = transform.dwt(rows, 2)  # along the last axis
    print("dwt of a (4, 64) array:", a.shape, d.shape, a.dtype)  # (4, 33) (4, 33) float64
    coeffs = transform.wavedec(rows, 2, level=3)  # [cA3, cD3, cD2, cD1]
    print("wavedec lengths:", [c.shape[-1] for c in coeffs])  # [10, 10, 18, 33]
    rebuilt = transform.waverec(coeffs, 2)
    print("waverec error:", float(np.max(np.abs(rebuilt - rows))) < 1e-12)  # True
    print("float32 stays float32:", transform.dwt(rows.astype(np.float32), 2, axis=0)[0].dtype)
