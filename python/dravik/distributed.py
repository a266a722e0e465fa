"""Exact nearest-neighbour search over rows spread across a Dask cluster.

`ShardedTree` splits the rows of X into contiguous shards and builds one
`space.Tree` per shard on the workers, where it stays. A query goes to every
shard; each returns its own k nearest (or everything in range), and the results
are merged per query, so the answer is the same as one tree over all rows
gives, up to the order of equal distances.

Losing a worker loses nothing: every shard's rows are part of its task's
definition, which the scheduler keeps, so a lost tree is rebuilt from them the
next time it is needed. Data handed to ``client.scatter`` would have no such
lineage and would be gone with the worker.
"""

import uuid
import warnings

import numpy as np
from distributed import wait

import space

__all__ = ["ShardedTree"]


def _rows(block):
    """The rows of one shard as a contiguous float64 array."""
    return np.ascontiguousarray(block, dtype=np.float64)


def _build(rows):
    """The tree of one shard (runs on a worker)."""
    return space.Tree(rows)


def _query(tree, queries, k, offset):
    """k nearest rows of one shard, with ids shifted to row numbers of X."""
    distances, ids = tree.query(queries, min(k, len(tree)))
    return distances, np.where(ids >= 0, ids + offset, -1)


def _query_radius(tree, queries, r, offset):
    """Rows of one shard closer than r, with ids shifted to row numbers of X."""
    ids, distances = tree.query_radius(queries, r)
    return [i + offset for i in ids], distances


def _queries(Q, dim):
    """Q as a contiguous (m, dim) array, and whether it was a single query."""
    Q = np.asarray(Q, dtype=np.float64)
    single = Q.ndim == 1
    Q2 = Q.reshape(1, -1) if single else Q
    if Q2.ndim != 2 or Q2.shape[1] != dim:
        raise ValueError(f"queries must have shape (m, {dim}) or ({dim},), not {Q.shape}")
    return np.ascontiguousarray(Q2), single


class ShardedTree:
    """One `space.Tree` per contiguous shard of the rows of X, kept on the workers of `client`.

    X is an (n, dim) numpy array or dask array; `shards` defaults to the number
    of workers. Ids in answers are row numbers of X.
    """

    def __init__(self, X, client, shards=None):
        """Splits X into shards and starts building one tree per shard on the workers.

        Raises ValueError for X that is not 2-dimensional or holds NaN or an
        infinity (nothing is kept on the workers then), and for a bad `shards`.
        """
        self._client = client
        lazy = type(X).__module__.startswith("dask.")
        if not lazy:
            X = np.asarray(X, dtype=np.float64)
        if X.ndim != 2:
            raise ValueError(f"X must be 2-dimensional, not of shape {X.shape}")
        if lazy and any(np.isnan(size) for size in X.shape):
            # Chunks of unknown size (after boolean indexing, say): the rows
            # cannot be split into shards until their sizes are known.
            X = X.compute_chunk_sizes()
        if not lazy and not np.isfinite(X).all():
            raise ValueError("X holds NaN or an infinity; a tree holds finite records only")
        n, self._dim = int(X.shape[0]), int(X.shape[1])
        if shards is None:
            shards = max(1, len(client.scheduler_info().get("workers", {})))
        if int(shards) != shards or shards < 1:
            raise ValueError(f"shards must be a positive int, not {shards!r}")
        shards = min(int(shards), n)
        edges = np.linspace(0, n, shards + 1).round().astype(np.int64)
        self._n = n
        self._offsets = [int(a) for a in edges[:-1]]
        token = uuid.uuid4().hex
        with warnings.catch_warnings():
            # The rows belong in the task definitions: that is their lineage.
            warnings.filterwarnings("ignore", message="Large object of size")
            if lazy:
                rows = client.compute([X[a:b] for a, b in zip(edges[:-1], edges[1:])])
            else:
                rows = [
                    client.submit(_rows, X[a:b], key=f"dravik-rows-{i}-{token}")
                    for i, (a, b) in enumerate(zip(edges[:-1], edges[1:]))
                ]
            self._trees = [
                client.submit(_build, r, key=f"dravik-tree-{i}-{token}") for i, r in enumerate(rows)
            ]
        if lazy:
            # The values of a dask array are seen first on the workers: a shard
            # that its tree refuses (NaN, infinity) is refused here, not at the
            # first query.
            wait(self._trees)
            for tree in self._trees:
                if tree.status == "error":
                    error = tree.exception()
                    self._client.cancel(self._trees)
                    raise ValueError(f"X cannot be indexed: {error}") from error

    def __len__(self):
        """The number of rows of X."""
        return self._n

    def __repr__(self):
        """The number of rows and of shards."""
        return f"ShardedTree(n={self._n}, shards={len(self._trees)})"

    def _run(self, fn, Q, arg):
        """Runs fn on every shard's tree and gathers the results in shard order."""
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Large object of size")
            parts = [
                self._client.submit(fn, tree, Q, arg, offset, pure=False)
                for tree, offset in zip(self._trees, self._offsets)
            ]
        return self._client.gather(parts)

    def query(self, Q, k=1):
        """(distances, ids) of the k nearest rows of each query, as `Tree.query` gives them.

        Arrays of shape (m, k), or (k,) for a single query; padded with inf and
        -1 where there are fewer than k rows.
        """
        if int(k) != k or k < 1:
            raise ValueError(f"k must be a positive int, not {k!r}")
        k = int(k)
        Q2, single = _queries(Q, self._dim)
        m = Q2.shape[0]
        distances = np.full((m, k), np.inf)
        ids = np.full((m, k), -1, dtype=np.int64)
        parts = self._run(_query, Q2, k) if self._trees and m > 0 else []
        if parts:
            d = np.concatenate([p[0].reshape(m, -1) for p in parts], axis=1)
            i = np.concatenate([p[1].reshape(m, -1) for p in parts], axis=1)
            # Stable: equal distances keep shard order, which is row order.
            order = np.argsort(d, axis=1, kind="stable")[:, :k]
            width = order.shape[1]
            distances[:, :width] = np.take_along_axis(d, order, axis=1)
            ids[:, :width] = np.take_along_axis(i, order, axis=1)
        return (distances[0], ids[0]) if single else (distances, ids)

    def query_radius(self, Q, r):
        """(ids, distances): for each query, the rows closer than r, nearest first (equal
        distances in row order); lists of arrays, one per query (a single query gives two arrays).

        `Tree.query_radius` gives its rows in the order its search finds them;
        the shards' rows are merged and sorted by distance here.
        """
        Q2, single = _queries(Q, self._dim)
        m = Q2.shape[0]
        parts = self._run(_query_radius, Q2, float(r)) if self._trees and m > 0 else []
        out_ids, out_distances = [], []
        for q in range(m):
            i = np.concatenate([p[0][q] for p in parts] or [np.empty(0, np.int64)]).astype(np.int64)
            d = np.concatenate([p[1][q] for p in parts] or [np.empty(0)]).astype(np.float64)
            order = np.argsort(d, kind="stable")
            out_ids.append(i[order])
            out_distances.append(d[order])
        return (out_ids[0], out_distances[0]) if single else (out_ids, out_distances)
