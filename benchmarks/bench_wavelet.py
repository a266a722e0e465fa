"""Wavelets: transform against PyWavelets (pywt, mode "symmetric").

First the cases of the numpy-array targets, arrays in and arrays out on both
sides (ours / pywt should be at most 0.5):

  dwt and idwt of 1,000,000 samples, db4; dwt of a 1000 x 1000 array along
  its rows (and, for comparison, its columns), db8; wavedec of 1,000,000
  samples, db4, level 5; dwt of 64 samples, db2 (the fixed cost of a call);
  and the float32 forms of the first two.

Then, for db1, db4 and db10, on one signal of 1,000,000 samples and on many
signals of 1,000 samples (one call each):

  lists     Python lists in and out, as list callers use them: pywt is given
            np.asarray(list) and its results are turned back with .tolist();
  ndarray   numpy float64 arrays in and out on both sides.

Ours and pywt's runs alternate, so that both see the same machine; prints the
best time per call and the ratio ours / pywt (below 1: we are faster). The
results are checked to agree before anything is timed.

    python3 benchmarks/bench_wavelet.py [--repeats 5] [--targets-only]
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


def side_by_side(ours, theirs, calls, repeats):
    """Best seconds per call of each, their runs alternating."""
    t_ours, t_theirs = float("inf"), float("inf")
    for _ in range(repeats):
        t_ours = min(t_ours, best_seconds_per_call(ours, calls, 1))
        t_theirs = min(t_theirs, best_seconds_per_call(theirs, calls, 1))
    return t_ours, t_theirs


def repeated(run, calls):
    if calls == 1:
        return run

    def loop():
        for _ in range(calls):
            run()

    return loop


def print_row(case, t_ours, t_theirs):
    print(f"{case:<44}{t_ours * 1e6:>16.1f}{t_theirs * 1e6:>14.1f}{t_ours / t_theirs:>15.2f}")


def target_cases(rng):
    """(label, calls per timed run, ours, pywt, check): the issue's targets."""
    x = rng.standard_normal(1_000_000)
    x32 = x.astype(np.float32)
    matrix = rng.standard_normal((1000, 1000))
    short = rng.standard_normal(64)
    a, d = pywt.dwt(x, "db4", mode="symmetric")
    a32, d32 = pywt.dwt(x32, "db4", mode="symmetric")
    size = 2 * len(a) - 8 + 2

    def close(ours, theirs, tolerance=1e-12):
        ours = ours if isinstance(ours, (list, tuple)) else [ours]
        theirs = theirs if isinstance(theirs, (list, tuple)) else [theirs]
        return len(ours) == len(theirs) and all(
            o.shape == t.shape
            and o.dtype == t.dtype
            and np.max(np.abs(o - t)) <= tolerance * np.max(np.abs(t))
            for o, t in zip(ours, theirs)
        )

    return [
        (
            "dwt db4 1,000,000 samples",
            1,
            lambda: transform.dwt(x, 4),
            lambda: pywt.dwt(x, "db4", mode="symmetric"),
        ),
        (
            "idwt db4 1,000,000 samples",
            1,
            lambda: transform.idwt(a, d, 4, size),
            lambda: pywt.idwt(a, d, "db4", mode="symmetric"),
        ),
        (
            "dwt db8 1000 x 1000, rows (axis -1)",
            1,
            lambda: transform.dwt(matrix, 8),
            lambda: pywt.dwt(matrix, "db8", mode="symmetric"),
        ),
        (
            "dwt db8 1000 x 1000, columns (axis 0)",
            1,
            lambda: transform.dwt(matrix, 8, axis=0),
            lambda: pywt.dwt(matrix, "db8", mode="symmetric", axis=0),
        ),
        (
            "wavedec db4 1,000,000 samples, level 5",
            1,
            lambda: transform.wavedec(x, 4, 5),
            lambda: pywt.wavedec(x, "db4", mode="symmetric", level=5),
        ),
        (
            "dwt db2 64 samples (fixed cost)",
            10_000,
            lambda: transform.dwt(short, 2),
            lambda: pywt.dwt(short, "db2", mode="symmetric"),
        ),
        (
            "dwt db4 1,000,000 samples, float32",
            1,
            lambda: transform.dwt(x32, 4),
            lambda: pywt.dwt(x32, "db4", mode="symmetric"),
        ),
        (
            "idwt db4 1,000,000 samples, float32",
            1,
            lambda: transform.idwt(a32, d32, 4, size),
            lambda: pywt.idwt(a32, d32, "db4", mode="symmetric"),
        ),
    ], close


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
    parser.add_argument("--targets-only", action="store_true", help="only the numpy-array targets")
    args = parser.parse_args()

    rng = np.random.default_rng(SEED)
    print(f"transform module: {transform.__file__}")
    print(f"pywt {pywt.__version__}, numpy {np.__version__}, best of {args.repeats} runs, seed {SEED}\n")
    header = f"{'case':<44}{'dravik us/call':>16}{'pywt us/call':>14}{'dravik / pywt':>15}"
    print(header)
    print("-" * len(header))
    cases_of_targets, close = target_cases(rng)
    for label, calls, ours_once, theirs_once in cases_of_targets:
        ours, theirs = repeated(ours_once, calls), repeated(theirs_once, calls)
        if label.endswith("float32"):
            tolerance = 1e-5
        else:
            tolerance = 1e-12
        if not close(ours_once(), theirs_once(), tolerance):
            raise SystemExit(f"{label}: dravik and pywt disagree")
        t_ours, t_theirs = side_by_side(ours, theirs, calls, args.repeats)
        print_row(label, t_ours, t_theirs)
    print()
    if args.targets_only:
        return
    for label, samples, calls in SIZES:
        signals = [rng.standard_normal(samples) for _ in range(calls)]
        for n in WAVELETS:
            check_agreement(n, signals[0])
            for (operation, form), (ours, theirs) in cases(n, signals).items():
                t_ours, t_theirs = side_by_side(ours, theirs, calls, args.repeats)
                print_row(f"{operation} db{n} {label}, {form}", t_ours, t_theirs)
        print()


if __name__ == "__main__":
    main()
