"""Cover tree (space.Tree) against scikit-learn's BallTree and KDTree, scipy's
cKDTree and numpy brute force, in one process on the same data.

Sections, each selectable with --section (all run when none is named):

  peers       build, knn and rnn beside every peer, on three data sets:
                - uniform: 100,000 records of 8 doubles in [0, 1)
                - blobs:   100,000 records of 3 doubles around 20 gaussian centres
                - digits:  scikit-learn's bundled digits, 1,797 records of 64 doubles
              Every index is built from the same Python list of lists (so each
              pays for its own conversion), and every query is one call with
              the same Python list, as a Python caller would make it. Tasks:
              build from the list; 1,000 knn (k = 10); 1,000 rnn with a radius
              chosen so that about 30 records lie within it. Queries are fresh
              points from the same distribution (digits: stored records plus a
              little noise). Results are checked against cKDTree before timing.
  build       building from a list of uniform 8-d records against np.array of
              the list followed by BallTree (and cKDTree) on the array.
  erase       on a tree of n uniform 8-d records, one erase against one insert
              (1,000 of each, one call per record).
  erased-knn  1,000 knn (k = 10) on a tree of n records after erasing a fifth
              of them, against a fresh tree of the records that remain; both
              checked against cKDTree.
  equal       building from m equal records against m distinct ones (8-d);
              m = 50,000 unless --equal-n says otherwise.
  batch       Tree.query(Q, k=10) with 5,000 queries against
              cKDTree.query(Q, 10), workers=1, and workers=2 against workers=1,
              on blobs 100k x 3 and uniform 100k x 8 (wall and CPU time).
  per-call    tree.knn(q, 10), one call on a 1,000 x 8 tree with q a list,
              against one cKDTree.query(q, 10).
  metrics     Manhatten and P_norm(3) trees against cKDTree with p = 1 and 3,
              and a callable haversine tree against BallTree with the same
              function on 20,000 (latitude, longitude) pairs; knn per call.
  radius      on the three data sets of peers, against cKDTree only, ratios
              side by side: 1,000 tree.rnn(q, r) calls against
              query_ball_point(q, r); one tree.query_radius(Q, r, workers=1)
              against query_ball_point(Q, r, workers=1) for the same 1,000
              queries; and 1,000 tree.knn(q, 10) against query(q, 10). The
              radius finds about 30 records, as in peers.

Ratios are space.Tree / peer: above 1 means the peer is faster.

Notes on the peers: cKDTree.query_ball_point returns indices only (no
distances); the others return distances as well. space.Tree.rnn keeps records
strictly closer than the radius, the peers those within it (ties do not occur
with these continuous queries).

    python3 benchmarks/bench_tree.py [--section NAME]... [--quick] [--n N]
                                     [--equal-n M] [--queries 1000] [--repeat 3]
                                     [--peer NAME]...

--peer limits the peers section to the named peers (space.Tree always runs).
"""

import argparse
import math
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
        # Freed before the clock starts: freeing the previous index (tens of
        # milliseconds for a large tree) is not part of what is timed.
        result = None
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return best, result


def timed_side_by_side(ours, theirs, repeat):
    """Best times of two functions run in turns, so that a machine whose speed
    drifts (shared hosts do) slows both alike."""
    best_ours = best_theirs = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timed(ours, 1)[0])
        best_theirs = min(best_theirs, timed(theirs, 1)[0])
    return best_ours, best_theirs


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

    if args.peer:
        peers = {p: v for p, v in peers.items() if p == "space.Tree" or p in args.peer}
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


def uniform_rows(n, rng):
    return rng.random((n, 8)).tolist()


def section_peers(args, rng):
    summary = {}
    for name, data, queries in datasets(args.n, args.queries, rng):
        summary[name] = run(name, data, queries, args)

    print("\nspace.Tree / peer (above 1: the peer is faster)")
    peers = [p for p in next(iter(summary.values())) if p != "space.Tree"]
    print(f"{'':22}" + "".join(f"{p:>14}" for p in peers))
    for name, times in summary.items():
        for task, i in (("build", 0), ("knn", 1), ("rnn", 2)):
            label = f"{name.split()[0]} {task}"
            print(f"{label:22}" + "".join(f"{times['space.Tree'][i] / times[p][i]:14.2f}" for p in peers))


def timed_cpu(fn, repeat):
    """As timed, for the best run's wall time, with the process CPU time of that run."""
    best = (float("inf"), 0.0)
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        fn()
        best = min(best, (time.perf_counter() - wall, time.process_time() - cpu))
    return best


def section_batch(args, rng, queries=5000):
    """Tree.query against cKDTree.query, 5,000 queries with k = 10, one and two workers."""
    n = args.n
    sets = [
        (
            "blobs",
            np.concatenate([rng.normal(c, 0.5, size=(n // 10, 3)) for c in rng.uniform(-20, 20, (10, 3))]),
        ),
        ("uniform", rng.uniform(size=(n, 8))),
    ]
    print(f"\nbatch query, {queries} queries, k=10 (wall s, cpu s in brackets)")
    print(f"{'':38} {'ours':>17} {'peer':>17} {'ratio':>7}")
    for name, data in sets:
        Q = data[rng.integers(0, len(data), queries)] + rng.normal(0, 0.01, size=(queries, data.shape[1]))
        tree, kd = space.Tree(data), cKDTree(data)
        ours, theirs = tree.query(Q, 10)[0], kd.query(Q, 10)[0]
        assert np.allclose(ours, theirs, rtol=1e-12, atol=1e-12), "query finds other records than cKDTree"
        t1 = timed_cpu(lambda: tree.query(Q, 10, workers=1), args.repeat)
        t2 = timed_cpu(lambda: tree.query(Q, 10, workers=2), args.repeat)
        tk = timed_cpu(lambda: kd.query(Q, 10, workers=1), args.repeat)
        label = f"{name} {len(data)}x{data.shape[1]}"

        def cell(t):
            return f"{t[0]:8.4f} ({t[1]:6.3f})"

        print(f"{label + ' workers=1 vs cKDTree':38} {cell(t1)} {cell(tk)} {t1[0] / tk[0]:7.2f}")
        print(f"{label + ' workers=2 vs workers=1':38} {cell(t2)} {cell(t1)} {t2[0] / t1[0]:7.2f}")


def section_per_call(args, rng, calls=20000):
    """One knn call from Python on a small tree against one cKDTree.query call."""
    data = rng.uniform(size=(1000, 8))
    tree, kd = space.Tree(data), cKDTree(data)
    q = (data[0] + 0.01).tolist()
    ours = timed(lambda: [tree.knn(q, 10) for _ in range(calls)], args.repeat)[0] / calls
    peer = timed(lambda: [kd.query(q, 10) for _ in range(calls)], args.repeat)[0] / calls
    print(
        f"\nknn(q, 10) per call on 1000x8, q a list: {ours * 1e6:.2f} us, cKDTree.query {peer * 1e6:.2f} us, "
        f"ratio {ours / peer:.2f}"
    )


def section_radius(args, rng):
    """rnn per call, query_radius in one batch and knn per call, each against cKDTree."""
    rows_out = []
    for name, data, queries_arr in datasets(args.n, args.queries, rng):
        queries = queries_arr.tolist()
        kd = cKDTree(data)
        radius = float(np.median(kd.query(queries_arr, k=TARGET_FOUND)[0][:, -1]))
        tree = space.Tree(data.tolist())
        # Same records found, before anything is timed.
        counts = kd.query_ball_point(queries_arr, radius, return_length=True).tolist()
        assert [len(tree.rnn(q, radius)) for q in queries] == counts, "rnn finds other records than cKDTree"
        ids, _ = tree.query_radius(queries_arr, radius, workers=1)
        assert [len(i) for i in ids] == counts, "query_radius finds other records than cKDTree"
        tasks = (
            (
                "rnn",
                lambda: [tree.rnn(q, radius) for q in queries],
                lambda: [kd.query_ball_point(q, radius) for q in queries],
            ),
            (
                "query_radius",
                lambda: tree.query_radius(queries_arr, radius, workers=1),
                lambda: kd.query_ball_point(queries_arr, radius, workers=1),
            ),
            ("knn", lambda: [tree.knn(q, K) for q in queries], lambda: [kd.query(q, k=K) for q in queries]),
        )
        cells = []
        for task, ours, theirs in tasks:
            t_ours, t_theirs = timed_side_by_side(ours, theirs, args.repeat)
            cells.append((task, t_ours, t_theirs))
        rows_out.append((name, sum(counts) / len(counts), cells))
    print(
        f"\nradius search against cKDTree, {args.queries} queries (s for all of them; ratio = ours / cKDTree)"
    )
    print(f"{'':26}{'found':>7}" + "".join(f"{t:>28}" for t, _, _ in rows_out[0][2]))
    for name, found, cells in rows_out:
        print(f"{name:26}{found:7.1f}" + "".join(f"{a:9.4f} /{b:8.4f} ={a / b:6.2f}   " for _, a, b in cells))


def section_build(args, rng):
    rows = uniform_rows(args.n, rng)
    t_tree, tree = timed(lambda: space.Tree(rows), args.repeat)
    assert len(tree) == args.n
    del tree
    t_ball, _ = timed(lambda: BallTree(np.array(rows)), args.repeat)
    t_ckd, _ = timed(lambda: cKDTree(np.array(rows)), args.repeat)
    print(f"\nbuild from a list of {args.n} x 8 records")
    print(f"{'':26}{'s':>10}{'ratio':>8}")
    print(f"{'space.Tree(list)':26}{t_tree:10.3f}")
    print(f"{'np.array + BallTree':26}{t_ball:10.3f}{t_tree / t_ball:8.2f}")
    print(f"{'np.array + cKDTree':26}{t_ckd:10.3f}{t_tree / t_ckd:8.2f}")


def section_erase(args, rng):
    ops = min(1000, args.n)
    rows = uniform_rows(args.n, rng)
    extra = uniform_rows(ops, rng)
    tree = space.Tree(rows)
    start = time.perf_counter()
    for r in extra:
        tree.insert(r)
    t_insert = (time.perf_counter() - start) / ops
    picks = rng.permutation(args.n)[:ops]  # stored records, not the ones just inserted
    victims = [rows[i] for i in picks]
    start = time.perf_counter()
    erased = [tree.erase(r) for r in victims]
    t_erase = (time.perf_counter() - start) / ops
    print(f"\none erase against one insert on a tree of {args.n} uniform 8-d records ({ops} of each)")
    print(f"insert {t_insert * 1e6:9.2f} us/op")
    print(
        f"erase  {t_erase * 1e6:9.2f} us/op   erase / insert {t_erase / t_insert:.1f}x"
        + ("" if all(erased) else f"   (erase missed {erased.count(False)} stored records)")
    )


def section_erased_knn(args, rng):
    n, erased = args.n, args.n // 5
    data = rng.random((n, 8))
    queries_arr = rng.random((args.queries, 8))
    rows, queries = data.tolist(), queries_arr.tolist()
    gone = rng.permutation(n)[:erased]
    keep = np.ones(n, dtype=bool)
    keep[gone] = False
    remaining = data[keep]

    tree = space.Tree(rows)
    start = time.perf_counter()
    found = sum(tree.erase(rows[i]) for i in gone)
    t_erasing = time.perf_counter() - start
    fresh = space.Tree(remaining.tolist())

    t_erased, erased_out = timed(lambda: [tree.knn(q, K) for q in queries], args.repeat)
    t_fresh, fresh_out = timed(lambda: [fresh.knn(q, K) for q in queries], args.repeat)
    dist, _ = cKDTree(remaining).query(queries_arr, k=K)

    def wrong(out):
        return sum(
            not np.allclose([d for _, d in r], dist[i], rtol=1e-12, atol=1e-12) for i, r in enumerate(out)
        )

    print(
        f"\n{args.queries} knn (k={K}) after erasing {erased} of {n} uniform 8-d records, "
        f"against a fresh tree of the {n - erased} that remain"
    )
    print(
        f"erasing took {t_erasing:.2f} s ({t_erasing / erased * 1e6:.1f} us each)"
        + ("" if found == erased else f"; erase missed {erased - found} stored records")
    )
    print(f"{'':16}{'knn s':>10}{'wrong':>8}")
    print(f"{'after erasure':16}{t_erased:10.4f}{wrong(erased_out):8}")
    print(f"{'fresh tree':16}{t_fresh:10.4f}{wrong(fresh_out):8}")
    print(f"after erasure / fresh: {t_erased / t_fresh:.2f}x")


def section_equal(args, rng):
    m = args.equal_n
    distinct = uniform_rows(m, rng)
    equal = [distinct[0]] * m
    t_distinct, _ = timed(lambda: space.Tree(distinct), 1)
    t_equal, _ = timed(lambda: space.Tree(equal), 1)
    print(f"\nbuild from m = {m} equal records against m distinct ones (8-d)")
    print(f"distinct {t_distinct:9.3f} s")
    print(f"equal    {t_equal:9.3f} s   equal / distinct {t_equal / t_distinct:.1f}x (m = {m})")


def haversine(a, b):
    """Great-circle distance in radians of two (latitude, longitude) pairs in radians."""
    s1 = math.sin((b[0] - a[0]) / 2)
    s2 = math.sin((b[1] - a[1]) / 2)
    h = s1 * s1 + math.cos(a[0]) * math.cos(b[0]) * s2 * s2
    return 2 * math.asin(min(1.0, math.sqrt(h)))


def section_metrics(args, rng):
    """Trees over other metrics, knn (k = 10) one call per query: Manhatten and
    P_norm(3) trees against cKDTree with p = 1 and p = 3 on uniform n x 8, and a
    callable tree with a Python haversine against BallTree with the same
    function on 20,000 (latitude, longitude) pairs."""
    data, queries = rng.random((args.n, 8)), rng.random((args.queries, 8))
    ql = queries.tolist()
    kd = cKDTree(data)
    print(f"\nknn(q, 10) per call, uniform {args.n} x 8, {args.queries} queries; ratio = ours / cKDTree")
    for metric, p in [(space.Manhatten(), 1), (space.P_norm(3.0), 3)]:
        tree = space.create_tree(metric, data)
        for q in ql:  # the search copy is made once searches earn it
            tree.knn(q, K)
        ours = timed(lambda: [tree.knn(q, K) for q in ql], args.repeat)[0] / len(ql)
        peer = timed(lambda: [kd.query(q, K, p=p) for q in ql], args.repeat)[0] / len(ql)
        print(
            f"{type(tree).__name__:<16} {ours * 1e6:9.1f} us   cKDTree p={p} {peer * 1e6:9.1f} us   ratio {ours / peer:.2f}"
        )
    points = np.column_stack([rng.uniform(-1.5, 1.5, 20_000), rng.uniform(-np.pi, np.pi, 20_000)])
    pq = np.column_stack([rng.uniform(-1.5, 1.5, 100), rng.uniform(-np.pi, np.pi, 100)])
    tree = space.create_tree(haversine, [tuple(x) for x in points.tolist()])
    ball = BallTree(points, metric=haversine)
    pql = [tuple(x) for x in pq.tolist()]
    ours = timed(lambda: [tree.knn(q, K) for q in pql], 1)[0] / len(pql)
    peer = timed(lambda: [ball.query([q], K) for q in pql], 1)[0] / len(pql)
    print(
        f"{'Tree_Callable':<16} {ours * 1e6:9.1f} us   BallTree(haversine) {peer * 1e6:9.1f} us   ratio {ours / peer:.2f}"
    )


SECTIONS = {
    "peers": section_peers,
    "build": section_build,
    "erase": section_erase,
    "erased-knn": section_erased_knn,
    "equal": section_equal,
    "batch": section_batch,
    "per-call": section_per_call,
    "radius": section_radius,
    "metrics": section_metrics,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--section",
        action="append",
        choices=list(SECTIONS),
        help="run this section (repeatable; default: all)",
    )
    parser.add_argument("--quick", action="store_true", help="10,000 records and 200 queries, one run each")
    parser.add_argument("--n", type=int, help="records in the uniform and blob sets (default 100,000)")
    parser.add_argument(
        "--equal-n", type=int, default=50_000, help="records in the equal section (default 50,000)"
    )
    parser.add_argument("--queries", type=int, help="queries per task (default 1,000)")
    parser.add_argument("--repeat", type=int, help="runs per measurement, the best counts (default 3)")
    parser.add_argument("--peer", action="append", help="peers section: run only this peer (repeatable)")
    args = parser.parse_args()
    args.n = args.n or (10_000 if args.quick else 100_000)
    args.queries = args.queries or (200 if args.quick else 1000)
    args.repeat = args.repeat or (1 if args.quick else 3)
    if args.n < 10 or args.equal_n < 1:
        parser.error("--n must be at least 10 and --equal-n at least 1")

    for name in args.section or SECTIONS:
        print(f"\n== {name}", flush=True)
        # Each section has its own seed, so that one run alone sees the same data.
        SECTIONS[name](args, np.random.default_rng(1))


if __name__ == "__main__":
    main()
