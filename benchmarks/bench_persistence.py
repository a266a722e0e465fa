"""Persistence and scale-out of the cover tree, in one run.

1. Loading a pickled tree of 100,000 x 8 uniform records (pickle.loads, protocol
   5) against building the same tree again from its records (space.Tree(X));
   goal: loading at least 10 times faster. Also the pickle's size against the
   raw record bytes.
2. ShardedTree.query on a LocalCluster of 2 worker processes (loopback only)
   against Tree.query in this process, for 1,000 and 10,000 queries with k = 10,
   and what the sharded time is made of: a round trip with an empty task (the
   scheduler's and the network's share) and the slowest shard's own search.

    python3 benchmarks/bench_persistence.py [--n 100000] [--queries 1000 10000] [--no-sharded]

Needs the [distributed] extra for part 2 (skipped without it).
"""

import argparse
import logging
import pickle
import time

import numpy as np

import space


def best(fn, repeat=3):
    times, result = [], None
    for _ in range(repeat):
        # The previous result is freed before the clock starts: freeing a large
        # tree is not part of what is timed.
        result = None
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def persistence(X):
    # A load is short, so a stray pause of the machine weighs on it much more
    # than on a build: it gets more runs for its best.
    build, tree = best(lambda: space.Tree(X), repeat=3)
    data = pickle.dumps(tree, protocol=5)
    load, copy = best(lambda: pickle.loads(data), repeat=10)
    assert copy == tree
    dump, _ = best(lambda: pickle.dumps(tree, protocol=5), repeat=5)
    # Out of band, as Dask and Ray ship it: the arrays are not copied.
    buffers = []
    oob = pickle.dumps(tree, protocol=5, buffer_callback=buffers.append)
    load_oob, _ = best(lambda: pickle.loads(oob, buffers=buffers), repeat=10)
    print(f"tree of {X.shape[0]} x {X.shape[1]}")
    print(f"  build from records  {build * 1e3:9.1f} ms")
    print(f"  pickle.dumps        {dump * 1e3:9.1f} ms")
    print(f"  pickle.loads        {load * 1e3:9.1f} ms   build / load = {build / load:.1f}x (goal >= 10x)")
    print(f"  ... out of band     {load_oob * 1e3:9.1f} ms   build / load = {build / load_oob:.1f}x")
    print(f"  pickle size         {len(data) / X.nbytes:9.2f} x the raw record bytes")
    return tree


def sharded(X, tree, query_counts):
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("sharded: skipped (pip install .[distributed])")
        return
    from dravik.distributed import ShardedTree

    rng = np.random.default_rng(2)
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        start = time.perf_counter()
        st = ShardedTree(X, client)
        client.gather(st._trees)
        print(f"sharded build (2 shards, 2 workers): {(time.perf_counter() - start) * 1e3:.1f} ms")
        empty, _ = best(lambda: client.gather([client.submit(int, i, pure=False) for i in range(2)]))
        print(f"  round trip of two empty tasks: {empty * 1e3:.1f} ms")
        for m in query_counts:
            Q = rng.random((m, X.shape[1]))
            local, (d1, i1) = best(lambda: tree.query(Q, 10))
            dist, (d2, i2) = best(lambda: st.query(Q, 10))
            assert (i1 == i2).all()
            shard_rows = X[: X.shape[0] // 2]
            half = space.Tree(shard_rows)
            shard, _ = best(lambda: half.query(Q, 10))
            print(
                f"  {m} queries, k=10: Tree.query {local * 1e3:.1f} ms, ShardedTree.query {dist * 1e3:.1f} ms "
                f"(ratio {dist / local:.2f}); one shard's search alone {shard * 1e3:.1f} ms"
            )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--queries", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--no-sharded", action="store_true", help="skip part 2")
    args = parser.parse_args()
    X = np.random.default_rng(1).random((args.n, 8))
    tree = persistence(X)
    if not args.no_sharded:
        sharded(X, tree, args.queries)


if __name__ == "__main__":
    main()
