"""Cover tree (space.Tree) against scikit-learn's BallTree and KDTree, scipy's
cKDTree and numpy brute force, in one process on the same data.

Every index is built from the same Python list of lists (so each pays for its own
conversion), and every query is one call with the same Python list, as a Python
caller would make it. Data sets:

  - uniform: 100,000 records of 8 doubles in [0, 1)
  - blobs:   100,000 records of 3 doubles around 20 gaussian centres
  - digits:  scikit-learn's bundled digits, 1,797 records of 64 doubles

Tasks: build from the list; 1,000 knn (k = 10); 1,000 rnn with a radius chosen so
that about 30 records lie within it. Queries are fresh points from the same
distribution (digits: stored records plus a little noise). Results are checked
against cKDTree before timing. Ratios are space.Tree / peer: above 1 means the
peer is faster.

Notes on the peers: cKDTree.query_ball_point returns indices only (no
distances); the others return distances as well. space.Tree.rnn keeps records
strictly closer than the radius, the peers those within it (ties do not occur
with these continuous queries).

    python3 benchmarks/bench_tree.py [--quick] [--queries 1000] [--repeat 3]
"""
import argparse
import time

import numpy as np
from scipy.spatial import cKDTree
from sklearn.datasets import load_digits, make_blobs
from sklearn.neighbors import BallTree, KDTree

import space

K = 10
TARGET_FOUND = 30


def timed(fn, repeat, budget=20.0):
    """Best of `repeat` runs, but no further runs once `budget` seconds are spent."""
    best, spent, result = float("inf"), 0.0, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return best, result


def datasets(n, queries, rng):
    q = queries
    yield f"uniform {n} x 8", rng.random((n, 8)), rng.random((q, 8))

    points, _ = make_blobs(n_samples=n + q, n_features=3, centers=20, random_state=7)
    yield f"blobs (20) {n} x 3", points[:n], points[n:]

    digits = load_digits().data.astype(float)
    picked = digits[rng.integers(0, len(digits), q)]
    yield f"digits {len(digits)} x 64", digits, picked + rng.normal(0.0, 0.5, picked.shape)


def numpy_brute_force(data):
    def knn(q):
        d = np.sqrt(((data - np.asarray(q)) ** 2).sum(axis=1))
        idx = np.argpartition(d, K)[:K]
        idx = idx[np.argsort(d[idx])]
        return d[idx], idx

    def rnn(q, r):
        d = np.sqrt(((data - np.asarray(q)) ** 2).sum(axis=1))
        idx = np.nonzero(d <= r)[0]
        return d[idx], idx

    return knn, rnn


def run(name, data, queries_arr, args):
    rows = data.tolist()
    queries = queries_arr.tolist()
    reference = cKDTree(data)
    radius = float(np.median(reference.query(queries_arr, k=TARGET_FOUND)[0][:, -1]))

    # name -> (build, knn per query, rnn per query)
    peers = {
        "space.Tree": (
            lambda: space.Tree(rows),
            lambda t, q: t.knn(q, K),
            lambda t, q: t.rnn(q, radius),
        ),
        "BallTree": (
            lambda: BallTree(rows),
            lambda t, q: t.query([q], k=K),
            lambda t, q: t.query_radius([q], radius, return_distance=True),
        ),
        "KDTree": (
            lambda: KDTree(rows),
            lambda t, q: t.query([q], k=K),
            lambda t, q: t.query_radius([q], radius, return_distance=True),
        ),
        "cKDTree": (
            lambda: cKDTree(rows),
            lambda t, q: t.query(q, k=K),
            lambda t, q: t.query_ball_point(q, radius),
        ),
        "numpy brute": (
            lambda: numpy_brute_force(np.asarray(rows, dtype=float)),
            lambda f, q: f[0](q),
            lambda f, q: f[1](q, radius),
        ),
    }

    times = {}
    found = None
    for peer, (build, knn, rnn) in peers.items():
        t_build, index = timed(build, args.repeat)
        t_knn, knn_out = timed(lambda: [knn(index, q) for q in queries], args.repeat)
        t_rnn, rnn_out = timed(lambda: [rnn(index, q) for q in queries], args.repeat)
        times[peer] = (t_build, t_knn, t_rnn)
        if peer == "space.Tree":
            check(index, knn_out, rnn_out, reference, queries_arr, radius)
            found = sum(map(len, rnn_out)) / len(rnn_out)
        del index, knn_out, rnn_out

    print(f"\n{name}: {len(queries)} queries, knn k={K}, rnn r={radius:.4g} (~{found:.0f} found)")
    print(f"{'':14}{'build s':>10}{'ratio':>8}{'knn s':>10}{'ratio':>8}{'rnn s':>10}{'ratio':>8}")
    ours = times["space.Tree"]
    for peer, measured in times.items():
        cells = []
        for mine, theirs in zip(ours, measured):
            ratio = "" if peer == "space.Tree" else f"{mine / theirs:8.2f}"
            cells.append(f"{theirs:10.4f}{ratio:>8}")
        print(f"{peer:14}" + "".join(cells))
    return times


def check(tree, knn_out, rnn_out, reference, queries_arr, radius):
    assert len(tree) == reference.n
    dist, _ = reference.query(queries_arr, k=K)
    for i, result in enumerate(knn_out):
        ours = [d for _, d in result]
        assert np.allclose(ours, dist[i], rtol=1e-12, atol=1e-12), (i, ours, dist[i])
    counts = reference.query_ball_point(queries_arr, radius, return_length=True)
    assert [len(r) for r in rnn_out] == counts.tolist(), "rnn finds other records than cKDTree"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 records and 200 queries, one run each")
    parser.add_argument("--n", type=int, help="records in the uniform and blob sets (default 100,000)")
    parser.add_argument("--queries", type=int, help="queries per task (default 1,000)")
    parser.add_argument("--repeat", type=int, help="runs per measurement, the best counts (default 3)")
    args = parser.parse_args()
    n = args.n or (10_000 if args.quick else 100_000)
    args.queries = args.queries or (200 if args.quick else 1000)
    args.repeat = args.repeat or (1 if args.quick else 3)

    rng = np.random.default_rng(1)
    summary = {}
    for name, data, queries in datasets(n, args.queries, rng):
        summary[name] = run(name, data, queries, args)

    print("\nspace.Tree / peer (above 1: the peer is faster)")
    peers = [p for p in next(iter(summary.values())) if p != "space.Tree"]
    print(f"{'':22}" + "".join(f"{p:>14}" for p in peers))
    for name, times in summary.items():
        for task, i in (("build", 0), ("knn", 1), ("rnn", 2)):
            label = f"{name.split()[0]} {task}"
            print(f"{label:22}" + "".join(f"{times['space.Tree'][i] / times[p][i]:14.2f}" for p in peers))
    batch_queries(n, rng)
    per_call_cost(rng)


def batch_queries(n, rng, queries=5000):
    """Tree.query against cKDTree.query, 5,000 queries with k = 10, one and two workers."""
    from scipy.spatial import cKDTree
    sets = [
        ("blobs", np.concatenate([rng.normal(c, 0.5, size=(n // 10, 3)) for c in rng.uniform(-20, 20, (10, 3))])),
        ("uniform", rng.uniform(size=(n, 8))),
    ]
    print(f"\nbatch query, {queries} queries, k=10{'':6} {'ours s':>9} {'peer s':>9} {'ratio':>7}")
    for name, data in sets:
        Q = data[rng.integers(0, len(data), queries)] + rng.normal(0, 0.01, size=(queries, data.shape[1]))
        tree, kd = space.Tree(data), cKDTree(data)
        t1 = timed(lambda: tree.query(Q, 10, workers=1), 3)[0]
        t2 = timed(lambda: tree.query(Q, 10, workers=2), 3)[0]
        tk = timed(lambda: kd.query(Q, 10, workers=1), 3)[0]
        label = f"{name} {len(data)}x{data.shape[1]}"
        print(f"{label + ' workers=1 vs cKDTree':38} {t1:9.4f} {tk:9.4f} {t1 / tk:7.2f}")
        print(f"{label + ' workers=2 vs workers=1':38} {t2:9.4f} {t1:9.4f} {t2 / t1:7.2f}")


def per_call_cost(rng, calls=20000):
    """One knn call from Python on a small tree against one cKDTree.query call."""
    from scipy.spatial import cKDTree
    data = rng.uniform(size=(1000, 8))
    tree, kd = space.Tree(data), cKDTree(data)
    q = (data[0] + 0.01).tolist()
    ours = timed(lambda: [tree.knn(q, 10) for _ in range(calls)], 3)[0] / calls
    peer = timed(lambda: [kd.query(q, 10) for _ in range(calls)], 3)[0] / calls
    print(f"\nknn(q, 10) per call on 1000x8, q a list: {ours * 1e6:.2f} us, cKDTree.query {peer * 1e6:.2f} us, "
          f"ratio {ours / peer:.2f}")


if __name__ == "__main__":
    main()
