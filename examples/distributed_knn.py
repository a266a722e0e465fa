"""Exact k-nearest-neighbour search with a cover tree per shard on a local Dask cluster.

Needs the optional extra: pip install .[distributed]
"""

import numpy as np
from distributed import Client, LocalCluster

import space
from dravik.distributed import ShardedTree


def main():
    rng = np.random.default_rng(0)
    X = rng.random((20_000, 8))
    Q = rng.random((5, 8))
    # Two worker processes, reachable on the loopback interface only.
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster:
        with Client(cluster) as client:
            st = ShardedTree(X, client)  # one shard per worker, built there
            distances, ids = st.query(Q, k=3)
            print("rows:", len(st))
            print("nearest rows:", ids.tolist())
            print("their distances:", np.round(distances, 4).tolist())
            single_d, single_i = space.Tree(X).query(Q, 3)
            print("same as one tree:", bool((single_i == ids).all() and (single_d == distances).all()))
            in_range, _ = st.query_radius(Q, 0.2)
            print("rows within 0.2:", [len(i) for i in in_range])


if __name__ == "__main__":
    main()
