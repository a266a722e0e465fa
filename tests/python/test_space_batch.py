import gc
import math
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import space

RNG = np.random.default_rng(5)
POINTS = RNG.uniform(-3, 3, size=(300, 3))
GRID = np.array([[float(i % 4), float(i % 3)] for i in range(60)])  # many equal distances
CONTAINERS = {
    "tree": space.Tree,
    "euclidean": space.Matrix_Euclidean,
    "manhatten": space.Matrix_Manhatten,
    "p_norm": lambda X: space.create_matrix(space.P_norm(3.0), X),
}


def ids_of(pairs):
    return [p.id if isinstance(p, space.Node) else p for p in pairs]


@pytest.mark.parametrize("kind", CONTAINERS)
@pytest.mark.parametrize("data", [POINTS, GRID], ids=["uniform", "ties"])
@pytest.mark.parametrize("workers", [1, 2, -1])
def test_query_rows_equal_single_queries(kind, data, workers):
    c = CONTAINERS[kind](data)
    # Enough queries, in no spatial order, for a batch to reorder them.
    Q = np.vstack([data[:5], data[:20:4] + 0.25, data[::-1][:80] - 0.125])
    for k in [1, 7, len(data) + 3]:
        distances, ids = c.query(Q, k, workers=workers)
        assert distances.shape == ids.shape == (len(Q), k)
        assert distances.dtype == np.float64 and ids.dtype == np.int64
        for row, q in enumerate(Q):
            found = c.knn(q, k)
            n = len(found)
            assert ids[row, :n].tolist() == ids_of(p for p, _ in found)
            assert distances[row, :n].tolist() == [d for _, d in found]
            assert (ids[row, n:] == -1).all() and np.isinf(distances[row, n:]).all()
    one_d, one_i = c.query(Q[0], 4, workers=workers)  # one 1-D query: shape (k,)
    assert one_d.shape == (4,) and one_i.tolist() == ids_of(p for p, _ in c.knn(Q[0], 4))
    ids, distances = c.query_radius(Q, 1.2, workers=workers)
    assert len(ids) == len(distances) == len(Q)
    for row, q in enumerate(Q):
        found = c.rnn(q, 1.2)
        assert ids[row].dtype == np.int64 and distances[row].dtype == np.float64
        assert ids[row].tolist() == ids_of(p for p, _ in found) and distances[row].tolist() == [
            d for _, d in found
        ]
    assert c.query(Q.tolist(), 2)[1].tolist() == c.query(Q, 2)[1].tolist()  # lists work too


def sequential_distances(X, q):
    """Distances of the rows of X to q, each sum of squares taken in position order."""
    acc = np.zeros(len(X))
    for j in range(X.shape[1]):
        acc += (X[:, j] - q[j]) ** 2
    return np.sqrt(acc)


LONG = np.random.default_rng(9).standard_normal((1200, 120))
LONG_TIES = np.round(np.vstack([LONG[:400, :80]] * 3))  # every record three times, integer values


def one_value_apart(base, copies, scale, seed):
    """Each row of base `copies` times, each copy with one value moved by up to `scale`."""
    rng = np.random.default_rng(seed)
    out = np.repeat(base, copies, axis=0)
    at = rng.integers(base.shape[1], size=len(out))
    out[np.arange(len(out)), at] += scale * rng.uniform(-1, 1, len(out))
    return out


# The expanded squares cancel most where records lie close on a large common
# offset, or differ from each other in a single value.
LONG_OFFSET = LONG + 40.0
LONG_ONE_VALUE = one_value_apart(LONG[:150], 8, 1e-3, 11)


@pytest.mark.parametrize(
    "data, queries",
    [
        (LONG, np.random.default_rng(10).standard_normal((90, 120))),
        (LONG_TIES, LONG_TIES[::13] + 0.0),
        (LONG_OFFSET, np.random.default_rng(12).standard_normal((90, 120)) + 40.0),
        (LONG_ONE_VALUE, one_value_apart(LONG[:150:3], 2, 1e-3, 13)),
    ],
    ids=["gaussian", "ties", "offset", "one value apart"],
)
@pytest.mark.parametrize("workers", [1, -1])
def test_long_records_batches_equal_the_walk(data, queries, workers):
    # On long records that the walk prunes little of, a batch filters every
    # record at once; its rows must still be the walk's, tie order included.
    walks_only = space.Tree(data)
    walks_only.search_copy = False
    tree = space.Tree(data)
    for k in [1, 10]:
        for _ in range(2):  # the second batch reuses what the first learnt
            distances, ids = tree.query(queries, k, workers=workers)
            expected_d, expected_i = walks_only.query(queries, k, workers=workers)
            assert ids.tolist() == expected_i.tolist()
            assert distances.tolist() == expected_d.tolist()
        for row, q in enumerate(queries[:30]):
            exact = sequential_distances(data, q)
            assert distances[row].tolist() == np.sort(exact)[:k].tolist()
            assert exact[ids[row]].tolist() == distances[row].tolist()
    # One query a call gives the same rows once its first calls have walked.
    for row, q in enumerate(queries):
        assert [n.id for n, _ in tree.knn(q, 10)] == ids[row].tolist()


@pytest.mark.parametrize("kind", CONTAINERS)
def test_bad_batches_raise_before_any_work(kind):
    c = CONTAINERS[kind](POINTS[:10])
    for call, error in [
        (lambda: c.query(POINTS[:2], 1, workers=0), ValueError),
        (lambda: c.query(POINTS[:2], 1, workers=-2), ValueError),
        (lambda: c.query_radius(POINTS[:2], 1.0, workers=0), ValueError),
        (lambda: c.query(np.zeros((2, 2, 3)), 1), ValueError),
        (lambda: c.query(5.0, 1), ValueError),
        (lambda: c.query_radius(np.zeros((1, 1, 1)), 1.0), ValueError),
        (lambda: c.query(np.array([["a", "b"]]), 1), TypeError),
        (lambda: c.query(np.array([[1j]]), 1), TypeError),
        (lambda: c.query(POINTS[:2], -1), TypeError),
        (lambda: c.query(POINTS[:2], 1, 2), TypeError),  # workers is keyword-only
    ]:
        with pytest.raises(error):
            call()
    assert len(c) == 10


def test_query_radius_rows_outlive_the_answer_and_stand_apart():
    # The rows share one buffer: one kept alone must keep its values, and
    # writing into one must leave its neighbours as they were.
    t = space.Tree(POINTS)
    Q = POINTS[:40] + 0.05
    ids, distances = t.query_radius(Q, 1.0)
    kept_ids, kept_distances = ids[7], distances[7]
    neighbours = [row.copy() for row in ids[6:9]]
    del ids, distances
    gc.collect()
    found = t.rnn(Q[7], 1.0)
    assert kept_ids.tolist() == ids_of(p for p, _ in found)
    assert kept_distances.tolist() == [d for _, d in found]
    ids, _ = t.query_radius(Q, 1.0)
    ids[7][:] = -5
    assert ids[6].tolist() == neighbours[0].tolist() and ids[8].tolist() == neighbours[2].tolist()
    one_ids, one_distances = t.query_radius(Q[7], 1.0)  # one query: its two arrays
    assert one_ids.tolist() == kept_ids.tolist() and one_distances.tolist() == kept_distances.tolist()


def test_empty_containers_and_batches():
    for c in [space.Tree(), space.Matrix_Euclidean()]:
        d, i = c.query(np.zeros((2, 3)), 2)
        assert i.tolist() == [[-1, -1], [-1, -1]] and np.isinf(d).all()
        ids, dists = c.query_radius(np.zeros((2, 3)), 1.0)
        assert [x.tolist() for x in ids] == [[], []]
    d, i = space.Tree(POINTS).query(np.empty((0, 3)), 3)
    assert d.shape == i.shape == (0, 3)


def test_batch_releases_the_interpreter_lock():
    t = space.Tree(RNG.uniform(size=(3000, 8)))
    Q = RNG.uniform(size=(40000, 8))
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    before = len(ticks)
    started = time.perf_counter()
    t.query(Q, 5)
    elapsed = time.perf_counter() - started
    during = len(ticks) - before
    done.set()
    counter.join()
    if elapsed > 0.05:  # only a batch long enough to tell
        assert during > 5


@pytest.mark.parametrize("kind", ["tree", "euclidean"])
def test_mutators_wait_for_running_batches(kind):
    c = CONTAINERS[kind](RNG.uniform(size=(2000, 4)))
    Q = RNG.uniform(size=(4000, 4))
    far = [100.0, 100.0, 100.0, 100.0]
    results = []

    def batch():
        results.append(c.query(Q, 3, workers=2))

    runner = threading.Thread(target=batch)
    runner.start()
    time.sleep(0.01)
    for _ in range(20):
        c.insert(far)  # waits for the batch, never races it
        c.erase(len(c) - 1) if kind != "tree" else c.erase(far)
    runner.join()
    distances, ids = results[0]
    assert (ids >= 0).all() and (ids < 2000).all()
    assert len(c) == 2000


def _run_script(script, timeout=120):
    """Runs `script` in a fresh interpreter; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=timeout
    )


# A batch in one thread and a mutator in another once took the two locks in
# opposite orders and hung; the run must finish well within its timeout.
MUTATE_DURING_BATCHES = """
    import threading
    import numpy as np
    import space

    rng = np.random.default_rng(1)
    kind, batch, mutation = {args!r}
    c = space.Tree(rng.random((2000, 3))) if kind == "tree" else space.Matrix_Euclidean(rng.random((300, 3)))
    Q = rng.random((200, 3))
    stop = threading.Event()

    def batches():
        while not stop.is_set():
            c.query(Q, k=3) if batch == "query" else c.query_radius(Q, 0.1)

    reader = threading.Thread(target=batches)
    reader.start()
    try:
        for x in rng.random((3000 if kind == "tree" else 300, 3)):
            if mutation == "insert":
                c.insert(x)
            elif mutation == "insert_if":
                c.insert_if(x, 0.0)
            elif kind == "tree":
                c.insert(x)
                c.erase(x)
            else:
                c.insert(x)
                c.erase(len(c) - 1)
    finally:
        stop.set()
        reader.join()
    print("done", len(c))
"""


@pytest.mark.parametrize("kind", ["tree", "matrix"])
@pytest.mark.parametrize("batch", ["query", "query_radius"])
@pytest.mark.parametrize("mutation", ["insert", "insert_if", "erase"])
def test_mutators_beside_batches_never_deadlock(kind, batch, mutation):
    run = _run_script(MUTATE_DURING_BATCHES.replace("{args!r}", repr((kind, batch, mutation))))
    assert run.returncode == 0 and run.stdout.startswith("done"), run.stderr[-2000:]


# Daemon threads still inside a batch when the main thread ends: the process
# must exit cleanly, as it does for any other daemon thread.
EXIT_DURING_BATCHES = """
    import threading
    import numpy as np
    import space

    rng = np.random.default_rng(2)
    kind = {kind!r}
    c = space.Tree(rng.random((3000, 4))) if kind == "tree" else space.Matrix_Euclidean(rng.random((400, 4)))
    Q = rng.random((2000, 4))
    started = threading.Barrier(3)

    def loop(workers):
        started.wait()
        while True:
            c.query(Q, k=3, workers=workers)
            c.query_radius(Q[:200], 0.2, workers=workers)

    for workers in (1, 2):
        threading.Thread(target=loop, args=(workers,), daemon=True).start()
    started.wait()
    print("leaving")
"""


@pytest.mark.parametrize("kind", ["tree", "matrix"])
def test_exit_with_daemon_threads_inside_batches(kind):
    # The abort came in one run of a few: many runs make a miss unlikely.
    for _ in range(12):
        run = _run_script(EXIT_DURING_BATCHES.replace("{kind!r}", repr(kind)), timeout=60)
        assert run.returncode == 0, f"exit status {run.returncode}: {run.stderr[-2000:]}"
        assert run.stdout.strip() == "leaving"


def test_a_huge_worker_count_means_every_core():
    t = space.Tree(RNG.uniform(size=(500, 3)))
    Q = RNG.uniform(size=(50_000, 3))
    d, i = t.query(Q, 2, workers=10**6)
    assert i.shape == (50_000, 2)
    assert i[:100].tolist() == t.query(Q[:100], 2)[1].tolist()
    ids, _ = t.query_radius(Q[:1000], 0.05, workers=2**31 - 1)
    assert len(ids) == 1000


# workers=-1 takes the cores of the process's affinity mask: pinned to one
# core, a batch runs on that one thread, and its rows are those of any other
# worker count (long records, so that the filter's parts are split by it).
ONE_CORE_BATCH = """
    import os
    import numpy as np
    import space
    rng = np.random.default_rng(3)
    X, Q = rng.standard_normal((1500, 100)), rng.standard_normal((60, 100))
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    pinned = space.Tree(X).query(Q, 10, workers=-1)
    os.sched_setaffinity(0, {kept!r})
    free = space.Tree(X).query(Q, 10, workers=3)
    assert pinned[1].tolist() == free[1].tolist() and pinned[0].tolist() == free[0].tolist()
    print("same")
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity masks here")
def test_all_workers_means_the_cores_the_process_may_use():
    run = _run_script(ONE_CORE_BATCH.replace("{kept!r}", repr(os.sched_getaffinity(0))), timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "same"
