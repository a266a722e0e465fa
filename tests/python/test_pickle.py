import copy
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import space

COPIES = {
    "protocol 2": lambda o: pickle.loads(pickle.dumps(o, protocol=2)),
    "protocol 5": lambda o: pickle.loads(pickle.dumps(o, protocol=5)),
    "protocol 5 out of band": lambda o: _out_of_band(o),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def _out_of_band(o):
    buffers = []
    data = pickle.dumps(o, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


def _erased_tree():
    rng = random.Random(3)
    records = [[rng.gauss(0, 1) for _ in range(3)] for _ in range(300)]
    t = space.Tree(records, 5)
    for r in records[::4]:
        t.erase(r)
    return t


def _emptied_tree():
    t = space.Tree([[1.0], [2.0]])
    t.erase([1.0])
    t.erase([2.0])
    return t


def _walks(n, length, seed):
    """Random walks along each record: neighbouring values move together, as in image patches."""
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(0, 0.1, (n, length)), axis=1) + rng.normal(0, 1, (n, 1))


TREES = {
    "empty": lambda: space.Tree(truncate=4),
    "long records": lambda: space.Tree(_walks(400, 96, 4).tolist()),
    "emptied": _emptied_tree,
    "after erasures": _erased_tree,
    "different lengths": lambda: space.Tree([[0.0], [1.0, 2.0], [], [3.0, -1.0, 4.0], [0.5], [0.5]]),
    "equal records": lambda: space.Tree([[2.0, 2.0]] * 500),
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("make", TREES.values(), ids=TREES.keys())
def test_tree_round_trip(make, how, capfd):
    t = make()
    u = COPIES[how](t)
    assert u is not t and u == t and len(u) == len(t)
    assert u.to_json() == t.to_json()
    capfd.readouterr()
    t.print()
    original = capfd.readouterr().out
    u.print()
    assert capfd.readouterr().out == original
    assert u.__getstate__()[1:3] == t.__getstate__()[1:3]  # truncate and next ID
    for q in ([0.1, 0.2, 0.3], [2.0, 2.0], [1.0]):
        assert [d for _, d in u.knn(q, 4)] == [d for _, d in t.knn(q, 4)]
        assert [d for _, d in u.rnn(q, 1.5)] == [d for _, d in t.rnn(q, 1.5)]
    assert u.insert([7.0, 7.0]) == t.insert([7.0, 7.0])  # the same next ID
    assert u == t


def _sequential_distances(X, q):
    """Euclidean distances of the rows of X to q, each sum of squares in position order, as the tree takes it."""
    acc = np.zeros(len(X))
    for k in range(X.shape[1]):
        diff = X[:, k] - q[k]
        acc += diff * diff
    return np.sqrt(acc)


def test_long_record_trees_stay_exact_and_grow_alike_after_a_round_trip():
    """Trees of long records keep more per child; a copy must search and grow as the original."""
    X = _walks(700, 256, 9)
    t = space.Tree(X[:600])
    u = pickle.loads(pickle.dumps(t, protocol=5))
    assert u == t and u.to_json() == t.to_json()
    for r in X[600:650]:
        assert u.insert(r) == t.insert(r)
    assert u == t and u.to_json() == t.to_json()
    stored = X[:650]
    for q in X[650:]:
        exact = np.sort(_sequential_distances(stored, q))[:5]
        assert [d for _, d in u.knn(q, 5)] == exact.tolist()
        assert [n.id for n, _ in u.knn(q, 5)] == [n.id for n, _ in t.knn(q, 5)]


MATRICES = {
    "Euclidean, different lengths": lambda: space.Matrix_Euclidean([[0.1], [1.0, 2.0], [], [3.3, -1.0, 4.0]]),
    "Manhatten after erasure": lambda: _after(
        space.Matrix_Manhatten(np.random.default_rng(1).random((30, 4)).tolist())
    ),
    "P_norm 3.5": lambda: space.create_matrix(
        space.P_norm(3.5), np.random.default_rng(2).random((20, 3)).tolist()
    ),
    "empty P_norm": lambda: space.create_matrix(space.P_norm(0.75)),
}


def _after(m):
    m.erase(4)
    m[7] = [0.5, 0.25, -1.0, 2.0]
    return m


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("make", MATRICES.values(), ids=MATRICES.keys())
def test_matrix_round_trip(make, how):
    m = make()
    u = COPIES[how](m)
    assert type(u) is type(m) and len(u) == len(m)
    n = len(m)
    assert [u[i] for i in range(n)] == [m[i] for i in range(n)]
    got = np.array([[u(i, j) for j in range(n)] for i in range(n)])
    want = np.array([[m(i, j) for j in range(n)] for i in range(n)])
    assert got.tobytes() == want.tobytes()  # bit-identical
    if n:
        assert u.knn([0.5, 0.5, 0.5, 0.5][: len(m[0])], 3) == m.knn([0.5, 0.5, 0.5, 0.5][: len(m[0])], 3)


@pytest.mark.parametrize("how", COPIES)
def test_distance_round_trip(how):
    assert repr(COPIES[how](space.Euclidean())) == "Euclidean()"
    assert repr(COPIES[how](space.Manhatten())) == "Manhatten()"
    assert COPIES[how](space.P_norm(2.5)).exponent == 2.5
    m = COPIES[how](space.create_matrix(space.P_norm(3.0), [[0.0, 0.0], [1.0, 1.0]]))
    assert m(0, 1) == 2 ** (1 / 3)


def test_tree_state_is_compact_and_out_of_band():
    x = np.random.default_rng(5).random((20_000, 8))
    t = space.Tree(x.tolist())
    assert len(pickle.dumps(t, protocol=5)) <= 2 * x.nbytes
    buffers = []
    head = pickle.dumps(t, protocol=5, buffer_callback=buffers.append)
    assert len(head) < 2000 and sum(b.raw().nbytes for b in buffers) >= x.nbytes


def _tree_state():
    return space.Tree([[0.0, 0.0], [3.0, 4.0], [1.0, 1.0], [0.5, 0.5]]).__getstate__()


def _replace(state, i, value):
    return state[:i] + (value,) + state[i + 1 :]


def _changed(i, fn):
    def make():
        s = _tree_state()
        a = s[i].copy()
        fn(a)
        return _replace(s, i, a)

    return make


BAD_TREE_STATES = [
    ("not a tuple", lambda: list(_tree_state()), TypeError, "must be a tuple"),
    ("newer version", lambda: _replace(_tree_state(), 0, 2), ValueError, "version 2"),
    ("short", lambda: _tree_state()[:5], ValueError, "5 entries, not 10"),
    ("float truncate", lambda: _replace(_tree_state(), 1, 1.5), TypeError, "truncate must be an int"),
    ("huge truncate", lambda: _replace(_tree_state(), 1, 2**40), ValueError, "truncate is out of range"),
    ("negative next ID", lambda: _replace(_tree_state(), 2, -1), ValueError, "next ID is out of range"),
    (
        "IDs as list",
        lambda: _replace(_tree_state(), 3, [0, 1, 2, 3]),
        TypeError,
        "IDs must be a C-contiguous",
    ),
    (
        "levels as int64",
        lambda: _replace(_tree_state(), 5, _tree_state()[5].astype(np.int64)),
        TypeError,
        "int32",
    ),
    (
        "big-endian distances",
        lambda: _replace(_tree_state(), 6, _tree_state()[6].astype(">f8")),
        TypeError,
        "float64",
    ),
    ("strided distances", lambda: _replace(_tree_state(), 6, np.zeros(8)[::2]), TypeError, "C-contiguous"),
    ("2-d IDs", lambda: _replace(_tree_state(), 3, _tree_state()[3].reshape(2, 2)), ValueError, "dimension"),
    ("negative ID", _changed(3, lambda a: a.__setitem__(1, -5)), ValueError, "negative"),
    ("duplicate ID", _changed(3, lambda a: a.__setitem__(1, a[2])), ValueError, "appears twice"),
    ("ID not below next", _changed(3, lambda a: a.__setitem__(2, 99)), ValueError, "not below the next ID"),
    ("parent out of range", _changed(4, lambda a: a.__setitem__(2, 7)), ValueError, "parent index 7"),
    ("two roots", _changed(4, lambda a: a.__setitem__(3, -1)), ValueError, "parent index -1"),
    ("cycle", _changed(4, lambda a: a.__setitem__(1, 2)), ValueError, "parent index 2"),
    ("extreme level", _changed(5, lambda a: a.__setitem__(0, 2**31 - 1)), ValueError, "level"),
    (
        "wrong parent distance",
        _changed(6, lambda a: a.__setitem__(1, a[1] + 1e-12)),
        ValueError,
        "does not match",
    ),
    ("NaN parent distance", _changed(6, lambda a: a.__setitem__(2, np.nan)), ValueError, "does not match"),
    ("record changed", _changed(8, lambda a: a.__setitem__((1, 0), 2.5)), ValueError, "does not match"),
    (
        "offsets without flat values",
        lambda: _replace(_tree_state(), 9, np.arange(5)),
        ValueError,
        "dimension",
    ),
    (
        "offsets past values",
        lambda: _replace(_replace(_tree_state(), 8, np.zeros(8)), 9, np.array([0, 2, 4, 6, 9])),
        ValueError,
        "last record offset",
    ),
    (
        "too few offsets",
        lambda: _replace(_replace(_tree_state(), 8, np.zeros(8)), 9, np.array([0, 8])),
        ValueError,
        "record offsets for 4 records",
    ),
    ("infinite record", _changed(8, lambda a: a.__setitem__((2, 1), np.inf)), ValueError, "not finite"),
    ("NaN bound", _changed(7, lambda a: a.__setitem__(1, np.nan)), ValueError, "bound"),
    ("bound too small", _changed(7, lambda a: a.__setitem__(0, 0.1)), ValueError, "bound of node 0 is below"),
    (
        "sizes differ",
        lambda: _replace(_tree_state(), 5, np.zeros(3, np.int32)),
        ValueError,
        "3 levels for 4 nodes",
    ),
    (
        "too few record rows",
        lambda: _replace(_tree_state(), 8, _tree_state()[8][:3]),
        ValueError,
        "3 record rows for 4 records",
    ),
]


@pytest.mark.parametrize(
    "make, error, text", [c[1:] for c in BAD_TREE_STATES], ids=[c[0] for c in BAD_TREE_STATES]
)
def test_bad_tree_states_are_refused(make, error, text):
    t = space.Tree.__new__(space.Tree)
    with pytest.raises(error, match=text):
        t.__setstate__(make())


def _unaligned(a):
    """The same array at an odd address, as a buffer sliced at an odd offset gives."""
    out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("make", TREES.values(), ids=TREES.keys())
def test_tree_loads_from_unaligned_arrays(make):
    t = make()
    state = tuple(_unaligned(x) if isinstance(x, np.ndarray) else x for x in t.__getstate__())
    u = space.Tree.__new__(space.Tree)
    u.__setstate__(state)
    assert u == t and u.to_json() == t.to_json()
    assert u.insert([7.0, 7.0]) == t.insert([7.0, 7.0])


@pytest.mark.parametrize(
    "cls, state, error, text",
    [
        (
            space.Matrix_Manhatten,
            (1, space.Euclidean(), np.zeros((2, 2)), None),
            TypeError,
            "must be Manhatten",
        ),
        (
            space.Matrix_Manhatten,
            (1, space.Manhatten(), np.zeros(3), np.array([0, 1, 3])),
            ValueError,
            "different lengths",
        ),
        (
            space.Matrix_Euclidean,
            (1, space.Euclidean(), np.zeros((2, 2), np.float32), None),
            TypeError,
            "float64",
        ),
        (
            space.Matrix_Euclidean,
            (1, space.Euclidean(), np.zeros(3), np.array([0, 3, 1, 3])),
            ValueError,
            "decrease",
        ),
        (space.P_norm, (1, "3"), TypeError, "exponent must be a float"),
        (space.Euclidean, (0,), ValueError, "version 0"),
    ],
)
def test_bad_matrix_and_distance_states_are_refused(cls, state, error, text):
    with pytest.raises(error, match=text):
        cls.__new__(cls).__setstate__(state)


# Runs in a child process, so that a crash shows as its exit status instead of
# taking the test run down.
DAMAGE_SCRIPT = textwrap.dedent(
    """
    import pickle, random, resource
    # A damaged memo index makes the unpickler itself size its memo to match;
    # a cap on memory turns that into a quick MemoryError.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import space
    rng = random.Random(7)
    records = [[rng.gauss(0, 1), rng.gauss(0, 1)] for _ in range(60)]
    tree = space.Tree(records)
    for r in records[::5]:
        tree.erase(r)
    objects = [tree, space.Tree([[0.0], [1.0, 2.0], []]),
               space.create_matrix(space.P_norm(3.0), records[:20]), space.Matrix_Euclidean([[1.0], [2.0, 3.0]])]
    outcomes = {}
    for obj in objects:
        for protocol in (2, 5):
            data = pickle.dumps(obj, protocol=protocol)
            cases = [data[:n] for n in range(0, len(data), 5)]
            for trial in range(600):
                b = bytearray(data)
                for _ in range(1 + trial % 3):
                    b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
                cases.append(bytes(b))
            for case in cases:
                try:
                    u = pickle.loads(case)
                except Exception as e:
                    outcomes[type(e).__name__] = outcomes.get(type(e).__name__, 0) + 1
                    continue
                outcomes["loaded"] = outcomes.get("loaded", 0) + 1
                # Whatever loads must behave: exercise it.
                if isinstance(u, space.Tree):
                    u.to_json(); u.knn([0.0, 0.0], 3); u.rnn([0.5, 0.5], 1.0); u.insert([0.1, 0.1])
                    for r in records[::7]:
                        u.erase(r)
                    u.clustering([0.5, 1.0], [[0.0, 0.0]]) if len(u) else None
                elif hasattr(u, "knn"):
                    u.knn([0.0, 0.0], 3); u.insert([0.5, 0.5]) if len(u) and len(u[0]) == 2 else None
    print(sorted(outcomes.items()))
    """
)


def test_damaged_pickles_only_ever_raise():
    run = subprocess.run([sys.executable, "-c", DAMAGE_SCRIPT], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"exit status {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    outcomes = dict(eval(run.stdout.strip()))
    # Our own loaders must be reached and refuse with ValueError or TypeError.
    assert outcomes.get("ValueError", 0) > 100 and "loaded" in outcomes


# A state shaped as a chain: records 0 .. n-1 on a line, each node the child of
# the one before, every bound exact. Rounding every reach up made checking it
# take time quadratic in n (minutes at 64k nodes); it must stay near-linear.
CHAIN_SCRIPT = textwrap.dedent(
    """
    import numpy as np
    import space

    n = 300_000
    i = np.arange(n)
    state = (
        1, -1, n, i.astype(np.int64), (i - 1).astype(np.int64), np.zeros(n, np.int32),
        np.where(i > 0, 1.0, 0.0), (n - 1 - i).astype(np.float64), i.astype(np.float64).reshape(n, 1), None,
    )
    t = space.Tree.__new__(space.Tree)
    t.__setstate__(state)
    assert len(t) == n
    assert [(p.id, round(d, 6)) for p, d in t.knn([1234.4], 2)] == [(1234, 0.4), (1235, 0.6)]
    assert sorted(p.id for p, _ in t.rnn([n - 0.5], 2.0)) == [n - 2, n - 1]
    print("loaded")
    """
)


def test_chain_states_load_in_near_linear_time():
    run = subprocess.run([sys.executable, "-c", CHAIN_SCRIPT], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.strip() == "loaded", run.stderr[-3000:]
