"""Memory of a space.Tree against scipy's cKDTree and scikit-learn's BallTree,
each case in a fresh process, and the time to build and free one.

For each data set (uniform records in [0, 1): 1,000,000 x 8 and 200,000 x 32 by
default) and each index, a child process makes the records as a numpy array,
measures its resident memory, builds the index from the array, searches it
(100 knn queries, k = 10, so that a tree's search copy exists), and reports:

  after build   resident memory added by building, over the records' raw bytes
  searched      resident memory added once searched, over the raw bytes
  peak          the peak resident memory added, over the raw bytes
  nbytes        what space.Tree.nbytes reports, over the raw bytes

Then, in this process, building and freeing 100,000 x 8 records: from the array
and from a list of lists (each index pays for its own conversion), as the
median of --repeat runs, ours over BallTree's.

    python3 benchmarks/bench_memory.py [--quick] [--repeat 5]
"""

import argparse
import gc
import json
import subprocess
import sys
import time

import numpy as np

CHILD = r"""
import gc, json, resource, sys
import numpy as np

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

kind, n, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
X = np.random.default_rng(1).random((n, d))
Q = np.random.default_rng(2).random((100, d))
gc.collect()
base = rss()
base_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
out = {}
if kind == "space.Tree":
    import space
    t = space.Tree(X)
    out["after build"] = rss() - base
    for q in Q:
        t.knn(q, 10)
    t.prepare_search()
    t.query(Q, 10)
    out["nbytes"] = t.nbytes
elif kind == "cKDTree":
    from scipy.spatial import cKDTree
    t = cKDTree(X)
    out["after build"] = rss() - base
    t.query(Q, 10)
else:
    from sklearn.neighbors import BallTree
    t = BallTree(X)
    out["after build"] = rss() - base
    t.query(Q, 10)
out["searched"] = rss() - base
out["peak"] = max(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - max(base, base_peak))
print(json.dumps(out))
"""

INDEXES = ["space.Tree", "cKDTree", "BallTree"]


def memory_case(kind, n, d):
    """Runs one index on one data set in a fresh process; returns its figures in bytes."""
    run = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(n), str(d)], capture_output=True, text=True, check=True
    )
    return json.loads(run.stdout)


def median_time(fn, repeat):
    """Median wall time of fn() over `repeat` runs."""
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def build_and_free(repeat):
    """Ours over BallTree's time to build and free 100,000 x 8 records, from an array and a list."""
    import space
    from sklearn.neighbors import BallTree

    X = np.random.default_rng(3).random((100_000, 8))
    L = X.tolist()

    def ours_array():
        t = space.Tree(X)
        del t

    def ours_list():
        t = space.Tree(L)
        del t

    def peer_array():
        t = BallTree(X)
        del t

    def peer_list():
        t = BallTree(np.array(L))
        del t

    rows = []
    for name, ours, peer in [
        ("from an array", ours_array, peer_array),
        ("from a list", ours_list, peer_list),
    ]:
        a = median_time(ours, repeat)
        b = median_time(peer, repeat)
        rows.append((name, a, b))
    # Freeing alone, against building.
    t = space.Tree(X)
    start = time.perf_counter()
    del t
    free = time.perf_counter() - start
    build = median_time(ours_array, 1)
    return rows, free, build


def main():
    """Prints the memory table and the build-and-free ratios."""
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help="smaller data sets (200,000 x 8 and 50,000 x 32)"
    )
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    sets = [(200_000, 8), (50_000, 32)] if args.quick else [(1_000_000, 8), (200_000, 32)]
    print("resident memory added, over the records' raw bytes (fresh process per case)")
    print(f"{'records':>14} {'index':>11} {'after build':>12} {'searched':>9} {'peak':>6} {'nbytes':>7}")
    for n, d in sets:
        raw = n * d * 8
        for kind in INDEXES:
            f = memory_case(kind, n, d)
            nbytes = f"{f['nbytes'] / raw:7.2f}" if "nbytes" in f else f"{'':>7}"
            print(
                f"{n:>9} x {d:<3} {kind:>11} {f['after build'] / raw:12.2f} {f['searched'] / raw:9.2f} "
                f"{f['peak'] / raw:6.2f} {nbytes}"
            )
    rows, free, build = build_and_free(args.repeat)
    print("\nbuild then free 100,000 x 8 (median seconds), space.Tree / BallTree")
    for name, a, b in rows:
        print(f"  {name:<14} {a:8.4f} {b:8.4f}   ratio {a / b:5.2f}")
    print(f"  freeing alone: {free:.4f} s, {100 * free / build:.0f} % of a build")


if __name__ == "__main__":
    main()
