"""Cover tree (space.Tree) on records of hundreds of values: image patches and
Gaussian noise, against scikit-learn's BallTree and brute force and scipy's
cKDTree, in one process on the same data.

Data sets, each of n records (default 50,000) and separate queries (default
500), all gray values in [0, 1] from scikit-image's bundled photographs:

  smooth 16x16, smooth 28x28      patches of camera, brick, astronaut, coffee
  textured 16x16, textured 28x28  patches of grass, gravel, immunohistochemistry,
                                  chelsea (fur)
  gaussian 784                    20,000 standard normal records of 784 values
                                  (no structure at all: the worst case), with
                                  queries from the same distribution

Queries are patches at positions that no record was cut from. Tasks, with
the peer each is compared with (ratios space.Tree / peer; above 1 means the
peer is faster):

  build     space.Tree(X) against BallTree(X)
  batch     tree.query(Q, k=10, workers=-1) against
            NearestNeighbors(algorithm="brute").fit(X).kneighbors(Q, 10)
            (its fit, which only keeps X, is not timed); "batch 1st" is the
            first of those runs, on the tree just built, against the same
            peer time: most users run one batch on a new tree
  per call  tree.knn(q, 10) for each query against cKDTree.query(q, 10),
            q a numpy row; the total over all queries

Every answer of the tree is checked to be exact: its distances are the sums
of squared differences taken in position order, as the tree takes them, and
no record left out is nearer than the last one given (ties broken by the
tree's order are accepted). The column "peer wrong" counts the rows where
the brute-force peer (which expands |x - y|^2 into dot products) gave other
neighbours than the exact ones.

    python3 benchmarks/bench_high_dim.py [--quick] [--n N] [--queries M]
                                         [--repeat R] [--set NAME]... [--build-only]

--quick: 10,000 records (gaussian 4,000) and 200 queries, one run each; a run
then takes a few minutes. --set picks data sets by name (smooth-16,
smooth-28, textured-16, textured-28, gaussian). --build-only: the builds
alone, against BallTree's, for work on insertion.
"""

import argparse
import time

import numpy as np
from scipy.spatial import cKDTree
from skimage import color, data, util
from sklearn.neighbors import BallTree, NearestNeighbors

import space

K = 10
SMOOTH = ("camera", "brick", "astronaut", "coffee")
TEXTURED = ("grass", "gravel", "immunohistochemistry", "chelsea")


def timed(fn, repeat, budget=60.0):
    """Best of `repeat` runs, but no further runs once `budget` seconds are spent."""
    best, _, result = timed_first(fn, repeat, budget)
    return best, result


def timed_first(fn, repeat, budget=60.0):
    """As timed, and the time of the first run apart: (best, first, result)."""
    best, first, spent, result = float("inf"), None, 0.0, None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        first = elapsed if first is None else first
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return best, first, result


def gray(name):
    image = getattr(data, name)()
    if image.ndim == 3:
        image = color.rgb2gray(image[..., :3])
    return util.img_as_float(image)


def patches(names, size, n, queries, rng):
    """n records and `queries` queries, size x size patches cut at distinct positions."""
    images = [gray(name) for name in names]
    total = n + queries
    # Draw more positions than needed and keep the distinct ones, records first.
    picks = set()
    chosen = []
    while len(chosen) < total:
        i = int(rng.integers(len(images)))
        h, w = images[i].shape
        y, x = int(rng.integers(h - size + 1)), int(rng.integers(w - size + 1))
        if (i, y, x) not in picks:
            picks.add((i, y, x))
            chosen.append((i, y, x))
    out = np.empty((total, size * size))
    for row, (i, y, x) in enumerate(chosen):
        out[row] = images[i][y : y + size, x : x + size].ravel()
    return out[:n], out[n:]


def datasets(args, rng):
    n, q = args.n, args.queries
    for name, names in (("smooth", SMOOTH), ("textured", TEXTURED)):
        for size in (16, 28):
            key = f"{name}-{size}"
            if args.set and key not in args.set:
                continue
            X, Q = patches(names, size, n, q, rng)
            yield f"{name} {size}x{size}", X, Q
    if not args.set or "gaussian" in args.set:
        m = args.gaussian_n
        yield f"gaussian {m}x784", rng.standard_normal((m, 784)), rng.standard_normal((q, 784))


def sequential_distances(X, q):
    """Euclidean distances of the rows of X to q, each sum of squares taken in position order."""
    acc = np.zeros(len(X))
    for k in range(X.shape[1]):
        diff = X[:, k] - q[k]
        acc += diff * diff
    return np.sqrt(acc)


def check_exact(X, Q, dists, ids):
    """Asserts that (dists, ids) are exact k nearest neighbours; returns the exact id rows."""
    sq_norms = np.einsum("ij,ij->i", X, X)
    for r, q in enumerate(Q):
        mine = ids[r]
        exact_mine = sequential_distances(X[mine], q)
        assert np.array_equal(exact_mine, dists[r]), f"row {r}: distances are not the exact ones"
        assert np.all(np.diff(dists[r]) >= 0), f"row {r}: not in ascending order"
        # Direct differences for everything the expanded form cannot rule out.
        # Its rounding error is below (L + 2) eps (|x| + |q|)^2, well inside the slack.
        qq = q @ q
        approx = sq_norms - 2 * (X @ q) + qq
        slack = 4 * (X.shape[1] + 2) * np.finfo(float).eps * (sq_norms + qq) + 1e-300
        last = dists[r][-1]
        near = np.nonzero(approx - slack <= last * last)[0]
        exact_near = sequential_distances(X[near], q)
        closer = near[exact_near < last]
        assert set(closer.tolist()) <= set(mine.tolist()), f"row {r}: a nearer record was left out"
        tied = near[exact_near == last]
        assert len(closer) + len(tied) >= K, f"row {r}: fewer records than k at or below the last"
    return ids


def wrong_rows(X, Q, dists_exact, ids_peer):
    """Rows where the peer's neighbours are not at the exact k nearest distances (ties may swap records)."""
    wrong = 0
    for q, d, theirs in zip(Q, dists_exact, ids_peer):
        if not np.array_equal(np.sort(sequential_distances(X[theirs], q)), d):
            wrong += 1
    return wrong


def run(name, X, Q, args):
    print(f"\n{name}: {len(X)} records, {len(Q)} queries, k={K}", flush=True)
    rows = {}

    t_tree, tree = timed(lambda: space.Tree(X), args.build_repeat)
    t_ball, _ = timed(lambda: BallTree(X), args.repeat)
    rows["build"] = (t_tree, t_ball, "")
    if args.build_only:
        return report(rows)

    brute = NearestNeighbors(algorithm="brute").fit(X)
    # The first batch on a new tree also pays for what the tree makes on
    # first need (its search copy, the records' norms, the trial that picks
    # walk or filter): shown apart, against the same peer.
    t_ours, t_first, (dists, ids) = timed_first(lambda: tree.query(Q, k=K, workers=-1), args.repeat)
    t_brute, (_, ids_brute) = timed(lambda: brute.kneighbors(Q, K), args.repeat)
    check_exact(X, Q, dists, ids)
    rows["batch 1st"] = (t_first, t_brute, "")
    rows["batch"] = (t_ours, t_brute, f"{wrong_rows(X, Q, dists, ids_brute)} of {len(Q)}")

    kd = cKDTree(X)
    queries = list(Q)
    t_knn, out = timed(lambda: [tree.knn(q, K) for q in queries], args.repeat)
    t_kd, _ = timed(lambda: [kd.query(q, K) for q in queries], args.repeat)
    assert [[node.id for node, _ in r] for r in out] == ids.tolist(), "knn differs from query"
    rows["per call"] = (t_knn, t_kd, "")
    return report(rows)


def report(rows):
    peers = {
        "build": "BallTree",
        "batch 1st": "brute kneighbors",
        "batch": "brute kneighbors",
        "per call": "cKDTree.query",
    }
    print(f"{'':10}{'space.Tree s':>14}{'peer':>18}{'peer s':>10}{'ratio':>8}  peer wrong")
    for task, (ours, theirs, note) in rows.items():
        print(f"{task:10}{ours:14.4f}{peers[task]:>18}{theirs:10.4f}{ours / theirs:8.2f}  {note}")
    return {task: ours / theirs for task, (ours, theirs, _) in rows.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 records and 200 queries, one run each")
    parser.add_argument("--n", type=int, help="patch records per data set (default 50,000)")
    parser.add_argument("--gaussian-n", type=int, help="Gaussian records (default 20,000)")
    parser.add_argument("--queries", type=int, help="queries per data set (default 500)")
    parser.add_argument("--repeat", type=int, help="runs per measurement, the best counts (default 3)")
    parser.add_argument("--build-only", action="store_true", help="time the builds alone")
    parser.add_argument(
        "--set",
        action="append",
        choices=["smooth-16", "smooth-28", "textured-16", "textured-28", "gaussian"],
        help="run this data set (repeatable; default: all)",
    )
    args = parser.parse_args()
    args.n = args.n or (10_000 if args.quick else 50_000)
    args.gaussian_n = args.gaussian_n or (4_000 if args.quick else 20_000)
    args.queries = args.queries or (200 if args.quick else 500)
    args.repeat = args.repeat or (1 if args.quick else 3)
    # A build of the textured sets takes long; the budget in timed stops repeats.
    args.build_repeat = args.repeat
    if args.n < K + 1 or args.gaussian_n < K + 1:
        parser.error(f"--n and --gaussian-n must be above {K}")

    summary = {}
    for name, X, Q in datasets(args, np.random.default_rng(1)):
        summary[name] = run(name, X, Q, args)

    print("\nspace.Tree / peer (above 1: the peer is faster)")
    tasks = ("build",) if args.build_only else ("build", "batch 1st", "batch", "per call")
    print(f"{'':22}" + "".join(f"{t:>11}" for t in tasks))
    for name, ratios in summary.items():
        print(f"{name:22}" + "".join(f"{ratios[t]:11.2f}" for t in tasks))


if __name__ == "__main__":
    main()
