"""Distance matrix against scipy's pdist and a numpy brute-force scan.

Builds a matrix of 5,000 records of 8 doubles from one Python list (list form
of insert, and one record at a time) beside scipy.spatial.distance.pdist on the
same list (the same 12.5 million distances), then runs 1,000 knn (k = 10) and
1,000 rnn queries beside numpy brute force. Prints times and ratios
(ours / peer: below 1 means we are faster).

    python3 benchmarks/bench_matrix.py [--n 5000] [--queries 1000]
"""

import argparse
import random
import time

import numpy as np
from scipy.spatial.distance import pdist

import space


def timed(fn, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=5000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--queries", type=int, default=1000)
    args = parser.parse_args()

    rng = random.Random(1)
    rows = [[rng.random() for _ in range(args.dim)] for _ in range(args.n)]
    queries = [[rng.random() for _ in range(args.dim)] for _ in range(args.queries)]
    radius = 0.45  # about 10 to 20 neighbours of 5,000 uniform points in 8 dimensions

    def build_one_by_one():
        m = space.Matrix_Euclidean()
        for r in rows:
            m.insert(r)
        return m

    t_list, m = timed(lambda: space.Matrix_Euclidean(rows))
    t_single, _ = timed(build_one_by_one)
    t_pdist, condensed = timed(lambda: pdist(np.asarray(rows), "euclidean"))
    assert abs(m(0, 1) - condensed[0]) < 1e-12

    # Cost of one insert against the size: the median of 200 single inserts
    # (the mean also carries the occasional doubling of the distance buffer,
    # amortised over the inserts that follow it).
    def insert_cost(size):
        mm = space.Matrix_Euclidean(rows[:size])
        times = []
        for r in rows[:200]:
            start = time.perf_counter()
            mm.insert(r)
            times.append(time.perf_counter() - start)
        times.sort()
        return times[len(times) // 2]

    small, large = insert_cost(args.n // 4), insert_cost(args.n)

    data = np.asarray(rows)

    def numpy_knn():
        out = []
        for q in queries:
            d = np.sqrt(((data - np.asarray(q)) ** 2).sum(axis=1))
            idx = np.argpartition(d, 10)[:10]
            idx = idx[np.argsort(d[idx], kind="stable")]
            out.append(list(zip(idx.tolist(), d[idx].tolist())))
        return out

    def numpy_rnn():
        out = []
        for q in queries:
            d = np.sqrt(((data - np.asarray(q)) ** 2).sum(axis=1))
            idx = np.nonzero(d <= radius)[0]
            idx = idx[np.argsort(d[idx], kind="stable")]
            out.append(list(zip(idx.tolist(), d[idx].tolist())))
        return out

    t_knn, ours_knn = timed(lambda: [m.knn(q, 10) for q in queries])
    t_np_knn, _ = timed(numpy_knn)
    t_rnn, ours_rnn = timed(lambda: [m.rnn(q, radius) for q in queries])
    t_np_rnn, _ = timed(numpy_rnn)
    mean_found = sum(map(len, ours_rnn)) / len(ours_rnn)

    print(f"distance matrix, {args.n} records of {args.dim} doubles, {args.queries} queries")
    print(f"{'task':44} {'ours s':>9} {'peer s':>9} {'ratio':>7}")
    rows_out = [
        ("build, list insert  vs pdist", t_list, t_pdist),
        ("build, one insert at a time  vs pdist", t_single, t_pdist),
        ("knn k=10  vs numpy brute force", t_knn, t_np_knn),
        (f"rnn r={radius} (~{mean_found:.0f} found)  vs numpy", t_rnn, t_np_rnn),
    ]
    for name, ours, peer in rows_out:
        print(f"{name:44} {ours:9.4f} {peer:9.4f} {ours / peer:7.2f}")
    print(
        f"one insert (median): {small * 1e6:.1f} us at n={args.n // 4}, {large * 1e6:.1f} us at "
        f"n={args.n}: ratio {large / small:.2f} for 4x the records"
    )
    python_face(rows, queries)


def python_face(rows, queries):
    """Building from an ndarray, and the batch queries against one call per query."""
    X = np.array(rows)
    Q = np.array(queries)
    t_array, _ = timed(lambda: space.Matrix_Euclidean(X))
    t_pdist, _ = timed(lambda: pdist(X))
    t_list, _ = timed(lambda: space.Matrix_Euclidean(rows))
    t_pdist_list, _ = timed(lambda: pdist(np.array(rows)))
    m = space.Matrix_Euclidean(X)
    t_loop, _ = timed(lambda: [m.knn(q, 10) for q in queries])
    t_batch1, _ = timed(lambda: m.query(Q, 10, workers=1))
    t_batch2, _ = timed(lambda: m.query(Q, 10, workers=2))
    print(f"\n{'task':44} {'ours s':>9} {'peer s':>9} {'ratio':>7}")
    for name, ours, peer in [
        ("build from ndarray  vs pdist(X)", t_array, t_pdist),
        ("build from list  vs pdist(np.array(list))", t_list, t_pdist_list),
        ("query(Q, 10) workers=1  vs knn loop", t_batch1, t_loop),
        ("query(Q, 10) workers=2  vs workers=1", t_batch2, t_batch1),
    ]:
        print(f"{name:44} {ours:9.4f} {peer:9.4f} {ours / peer:7.2f}")


if __name__ == "__main__":
    main()
