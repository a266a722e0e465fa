"""Wavelets: transform.dwt / idwt against PyWavelets (pywt, mode "symmetric").

For db1, db4 and db10, on one signal of 1,000,000 samples and on many signals
of 1,000 samples (one call each), times in one run:

  lists     Python lists in and out, as our callers use them: pywt is given
            np.asarray(list) and its results are turned back with .tolist();
  ndarray   numpy float64 arrays in; we still return lists, pywt returns arrays.

Prints the best time per call and the ratio ours / pywt (below 1: we are
faster). The results are checked to agree before anything is timed.

    PYTHONPATH=<release build dir> python3 benchmarks/bench_wavelet.py [--repeats 5]
"""

import argparse
import time

import numpy as np
import pywt

import transform

SEED = 20240612
WAVELETS = [1, 4, 10]
# (label, samples per call, calls per timed run)
SIZES = [("1,000,000 samples", 1_000_000, 1), ("1,000 samples", 1_000, 1_000)]


def best_seconds_per_call(run, calls, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best / calls


def cases(n, signals):
    """(operation, form) -> (ours, pywt): each a function of no arguments that
    runs the operation once on every signal."""
    name = f"db{n}"
    lists = [s.tolist() for s in signals]
    coefficients = [transform.dwt(x, n) for x in lists]
    arrays = [(np.asarray(a), np.asarray(d)) for a, d in coefficients]
    sizes = [len(x) for x in lists]

    def pywt_dwt_lists():
        for x in lists:
            a, d = pywt.dwt(np.asarray(x), name, mode="symmetric")
            a.tolist(), d.tolist()

    def pywt_idwt_lists():
        for a, d in coefficients:
            pywt.idwt(np.asarray(a), np.asarray(d), name, mode="symmetric").tolist()

    return {
        ("dwt", "lists"): (lambda: [transform.dwt(x, n) for x in lists], pywt_dwt_lists),
        ("dwt", "ndarray"): (
            lambda: [transform.dwt(x, n) for x in signals],
            lambda: [pywt.dwt(x, name, mode="symmetric") for x in signals],
        ),
        ("idwt", "lists"): (
            lambda: [transform.idwt(a, d, n, v) for (a, d), v in zip(coefficients, sizes)],
            pywt_idwt_lists,
        ),
        ("idwt", "ndarray"): (
            lambda: [transform.idwt(a, d, n, v) for (a, d), v in zip(arrays, sizes)],
            lambda: [pywt.idwt(a, d, name, mode="symmetric") for a, d in arrays],
        ),
    }


def check_agreement(n, signal):
    """Ours and pywt agree up to the 14-digit coefficients."""
    name = f"db{n}"
    x = signal.tolist()
    a, d = transform.dwt(x, n)
    expected_a, expected_d = pywt.dwt(signal, name, mode="symmetric")
    rebuilt = transform.idwt(a, d, n, len(x))
    expected = pywt.idwt(np.asarray(a), np.asarray(d), name, mode="symmetric")
    scale = float(np.max(np.abs(signal)))
    for ours, theirs in ((a, expected_a), (d, expected_d), (rebuilt, expected)):
        if len(ours) != len(theirs) or np.max(np.abs(np.asarray(ours) - theirs)) > 1e-9 * scale:
            raise SystemExit(f"db{n}: dravik and pywt disagree")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="runs per case; the best counts")
    args = parser.parse_args()

    rng = np.random.default_rng(SEED)
    print(f"transform module: {transform.__file__}")
    print(f"pywt {pywt.__version__}, numpy {np.__version__}, best of {args.repeats} runs, seed {SEED}\n")
    header = f"{'case':<38}{'dravik ms/call':>16}{'pywt ms/call':>14}{'dravik / pywt':>15}"
    print(header)
    print("-" * len(header))
    for label, samples, calls in SIZES:
        signals = [rng.standard_normal(samples) for _ in range(calls)]
        for n in WAVELETS:
            check_agreement(n, signals[0])
            for (operation, form), (ours, theirs) in cases(n, signals).items():
                t_ours = best_seconds_per_call(ours, calls, args.repeats)
                t_theirs = best_seconds_per_call(theirs, calls, args.repeats)
                case = f"{operation} db{n} {label}, {form}"
                print(f"{case:<38}{t_ours * 1e3:>16.4f}{t_theirs * 1e3:>14.4f}{t_ours / t_theirs:>15.2f}")
        print()


if __name__ == "__main__":
    main()
