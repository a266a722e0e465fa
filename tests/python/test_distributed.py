"""ShardedTree on a LocalCluster of two worker processes on the loopback interface."""

import faulthandler
import logging
import os
import signal
import time

import numpy as np
import pytest

pytest.importorskip("dask")
pytest.importorskip("distributed")

import dask.array as da  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import space  # noqa: E402
from dravik.distributed import ShardedTree  # noqa: E402

# Bounded in time: a hang dumps every thread's stack and ends the run.
DEADLINE_SECONDS = 240


@pytest.fixture(scope="module")
def client():
    faulthandler.dump_traceback_later(DEADLINE_SECONDS, exit=True)
    try:
        with (
            LocalCluster(
                n_workers=2,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
                silence_logs=logging.CRITICAL,
            ) as cluster,
            Client(cluster) as c,
        ):
            yield c
    finally:
        faulthandler.cancel_dump_traceback_later()


def _data():
    rng = np.random.default_rng(8)
    return rng.random((3000, 5)), rng.random((40, 5))


def _check_exact(st, tree, Q):
    d, i = st.query(Q, k=7)
    dt, it = tree.query(Q, 7)
    np.testing.assert_array_equal(i, it)
    np.testing.assert_array_equal(d, dt)
    ids, dists = st.query_radius(Q, 0.2)
    ids_t, dists_t = tree.query_radius(Q, 0.2)
    for a, b, da_, db in zip(ids, ids_t, dists, dists_t):
        assert sorted(a.tolist()) == sorted(b.tolist())
        np.testing.assert_array_equal(np.sort(da_), np.sort(db))


@pytest.mark.parametrize("shards", [None, 3])
def test_matches_one_tree(client, shards):
    X, Q = _data()
    tree = space.Tree(X)
    for source in (X, da.from_array(X, chunks=(700, 5))):
        st = ShardedTree(source, client, shards=shards)
        assert len(st) == len(X)
        _check_exact(st, tree, Q)
        d, i = st.query(Q[0], k=3)  # one query gives rows of shape (k,)
        assert d.shape == (3,) and i.tolist() == tree.query(Q[0], 3)[1].tolist()
    small = ShardedTree(X[:4], client, shards=2)
    d, i = small.query(Q[:2], k=6)  # fewer rows than k: padded as Tree.query pads
    assert (i[:, 4:] == -1).all() and np.isinf(d[:, 4:]).all()


def test_bad_arguments(client):
    X, _ = _data()
    with pytest.raises(ValueError, match="2-dimensional"):
        ShardedTree(X[0], client)
    st = ShardedTree(X[:50], client, shards=2)
    with pytest.raises(ValueError, match="shape"):
        st.query(np.zeros((2, 3)))
    with pytest.raises(ValueError, match="positive"):
        st.query(X[:2], k=0)


def test_losing_a_worker_loses_nothing(client):
    X, Q = _data()
    tree = space.Tree(X)
    st = ShardedTree(X, client, shards=4)
    _check_exact(st, tree, Q)
    holders = {w for ws in client.who_has(st._trees).values() for w in ws}
    victim = sorted(holders)[0]
    pids = client.run(os.getpid)
    os.kill(pids[victim], signal.SIGKILL)
    # Wait until the scheduler has noticed; the nanny starts a new worker.
    deadline = time.monotonic() + 60
    while victim in client.scheduler_info()["workers"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert victim not in client.scheduler_info()["workers"]
    _check_exact(st, tree, Q)


def test_edges_of_the_input(client):
    X, Q = _data()
    st = ShardedTree(X[:500], client, shards=2)
    d, i = st.query(np.empty((0, 5)), k=3)
    assert d.shape == i.shape == (0, 3)
    ids, dists = st.query_radius(np.empty((0, 5)), 0.3)
    assert ids == [] and dists == []
    bad = X[:100].copy()
    bad[37, 2] = np.nan
    for source in (bad, da.from_array(bad, chunks=(30, 5))):
        with pytest.raises(ValueError, match="NaN"):
            ShardedTree(source, client, shards=2)
    # Rows picked by a mask: dask knows the chunk sizes only once computed.
    masked = da.from_array(X, chunks=(700, 5))
    masked = masked[masked[:, 0] >= 0.5]
    picked = X[X[:, 0] >= 0.5]
    st = ShardedTree(masked, client, shards=3)
    assert len(st) == len(picked)
    _check_exact(st, space.Tree(picked), Q)
