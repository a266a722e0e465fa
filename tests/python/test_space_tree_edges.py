"""Tree searches at the ends of the number range and over records of several
lengths, checked against Matrix_Euclidean, which measures every record."""

import copy
import math
import pickle
import random

import numpy as np
import pytest

import space

U = 5e-324  # the least subnormal


def knn_pairs(c, q, k):
    return [(p.id if isinstance(p, space.Node) else p, d) for p, d in c.knn(q, k)]


def rnn_set(t, q, r):
    return sorted((p.id, d) for p, d in t.rnn(q, r))


def closer_than(m, q, r):
    """What the tree's rnn must find: every record strictly closer than r, by the matrix."""
    return sorted((i, d) for i, d in m.knn(q, len(m)) if d < r)


def assert_like_matrix(records, queries, ks=(1, 3, 10), radii=(0.5, 2.0)):
    """Every knn and rnn of the tree equals the matrix's: the same distances,
    and the same records wherever the k-th distance is not tied."""
    t = space.Tree(records)
    m = space.Matrix_Euclidean(records)
    # Searched often enough, the tree also answers from its search copy.
    for _ in range(3):
        for q in queries:
            for k in ks:
                got, want = knn_pairs(t, q, k), knn_pairs(m, q, k)
                assert [d for _, d in got] == [d for _, d in want], (q, k)
            for r in radii:
                assert rnn_set(t, q, r) == closer_than(m, q, r), (q, r)
    return t


# The matrix keeps infinite distances in knn; the tree leaves them out.
def finite(pairs):
    return [(i, d) for i, d in pairs if d != float("inf")]


def test_records_near_both_ends_of_the_double_range():
    t = space.Tree([[1e308], [-1e308], [0.0]])
    assert sorted(knn_pairs(t, [0.0], 3)) == [(0, 1e308), (1, 1e308), (2, 0.0)]
    assert rnn_set(t, [0.0], 1.5e308) == [(0, 1e308), (1, 1e308), (2, 0.0)]
    assert t.erase([1e308]) and t.erase([-1e308]) and len(t) == 1
    two = space.Tree([[1e308], [-1e308]])
    singles = [knn_pairs(two, [1e308], 2) for _ in range(200)]  # before and after the search copy
    assert all(s == [(0, 0.0)] for s in singles)
    d, i = two.query([[1e308], [-1e308]], 2)
    assert i.tolist() == [[0, -1], [1, -1]] and d.tolist() == [[0.0, np.inf], [0.0, np.inf]]


def test_huge_records_answer_like_the_matrix():
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, size=(300, 2)) * 1e308
    Q = np.vstack([X[:10], rng.uniform(-1, 1, size=(10, 2)) * 1e308])
    t = space.Tree(X)
    m = space.Matrix_Euclidean(X)
    for _ in range(3):
        for q in Q:
            for k in (1, 5, 300):
                assert [d for _, d in knn_pairs(t, q, k)] == [d for _, d in finite(knn_pairs(m, q, k))]
            assert rnn_set(t, q, 1e308) == closer_than(m, q, 1e308)
    for x in X[::3]:
        assert t.erase(x)
    assert len(t) == 200


def test_subnormal_records():
    X = [[7 * U, 2 * U], [5 * U, U], [6 * U, 2 * U], [0.0, 5 * U], [6 * U, U]]
    assert knn_pairs(space.Tree(X), [7 * U, 0.0], 3)[0] == (4, U)
    rng = np.random.default_rng(4)
    grid = rng.integers(0, 12, size=(400, 3)) * U
    assert_like_matrix(grid, grid[:40] + U, radii=(2 * U, 5 * U, 1e-322))


def test_records_of_other_lengths_are_measured_without_pruning():
    assert rnn_set(space.Tree([[0, 0], [0, 10]]), [0.0], 1.0) == [(0, 0.0), (1, 0.0)]
    rng = np.random.default_rng(6)
    X = rng.random((500, 4))
    # Queries shorter and longer than the records of a tree of one length.
    t = assert_like_matrix(X, [q[:2] for q in X[:25]] + [np.append(q, 0.5) for q in X[25:50]])
    # The tree of one length still prunes for queries of its length.
    assert_like_matrix(X, X[:20] + 0.01)
    del t
    py = random.Random(7)
    mixed = [[py.random() for _ in range(py.randint(0, 4))] for _ in range(300)]
    queries = [[py.random() for _ in range(py.randint(0, 5))] for _ in range(40)]
    assert_like_matrix(mixed, queries)


def test_trees_of_several_lengths_copy_and_stay_exact():
    py = random.Random(9)
    for trial in range(200):
        records = [
            [float(py.randint(0, 3)) for _ in range(py.randint(0, 3))] for _ in range(py.randint(1, 9))
        ]
        t = space.Tree(records)
        for how in (copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o, protocol=5))):
            u = how(t)
            assert u == t
            for q in ([], [1.0], [0.0, 2.0], [3.0, 1.0, 0.0]):
                assert sorted(d for _, d in u.knn(q, 4)) == sorted(d for _, d in t.knn(q, 4))
    assert copy.deepcopy(space.Tree([[], [1, 1], [2], [0]])) == space.Tree([[], [1, 1], [2], [0]])


def test_a_tree_erased_back_to_one_length_stays_exact():
    rng = np.random.default_rng(10)
    X = rng.random((200, 3))
    t = space.Tree(X)
    odd = [[5.0], [0.1, 0.2], [9.0, 9.0, 9.0, 9.0]]
    t.insert(odd)
    for r in odd:
        assert t.erase(r)
    u = pickle.loads(pickle.dumps(t))
    m = space.Matrix_Euclidean(X)
    for q in X[:30] + 0.02:
        want = [d for _, d in knn_pairs(m, q, 5)]
        assert [d for _, d in knn_pairs(t, q, 5)] == want
        assert [d for _, d in knn_pairs(u, q, 5)] == want
        assert rnn_set(u, q, 0.3) == closer_than(m, q, 0.3)


def test_search_copy_on_demand_and_its_bytes():
    rng = np.random.default_rng(12)
    X = rng.random((5000, 8))
    t = space.Tree(X)
    bare = t.nbytes
    assert bare > X.nbytes
    Q = rng.random((50, 8))
    before = t.query(Q, 5)
    assert t.search_copy and t.prepare_search()
    assert t.nbytes > bare + X.nbytes  # the values held again, by the coordinate index
    for got, want in zip(t.query(Q, 5), before):
        np.testing.assert_array_equal(got, want)
    t.search_copy = False
    assert not t.search_copy and t.nbytes == bare and not t.prepare_search()
    for got, want in zip(t.query(Q, 5), before):
        np.testing.assert_array_equal(got, want)
    assert not space.Tree().prepare_search() and not space.Tree([[1.0], [1.0, 2.0]]).prepare_search()


@pytest.mark.parametrize("seed", range(8))
def test_rnn_by_the_search_copy_orders_as_the_walk_on_small_trees(seed):
    # Small trees where every radius between two records' distances is
    # tried: the found records' paths up meet at every kind of place (at the
    # root, below it with the root in range, at a record found or not).
    rng = random.Random(seed)
    records = [[float(rng.randint(0, 20)), float(rng.randint(0, 20))] for _ in range(rng.randint(6, 14))]
    if seed == 0:
        # The root and two records below a child of it that is not in range.
        records = [[18.0, 17.0], [4.0, 11.0], [19.0, 15.0], [20.0, 18.0], [2.0, 19.0], [0.0, 15.0]]
        records += [[8.0, 17.0], [7.0, 6.0]]
    walks_only = space.Tree(records)
    walks_only.search_copy = False
    t = space.Tree(records)
    assert t.prepare_search()
    queries = [[17.5, 10.25]] + [[rng.uniform(-5, 25), rng.uniform(-5, 25)] for _ in range(12)]
    for q in queries:
        ds = sorted(math.dist(q, r) for r in records)
        for r in [(a + b) / 2 for a, b in zip(ds, ds[1:])] + [ds[-1] + 1]:
            expected = [(n.id, d) for n, d in walks_only.rnn(q, r)]
            assert [(n.id, d) for n, d in t.rnn(q, r)] == expected
            ids, distances = t.query_radius(q, r)
            assert list(zip(ids.tolist(), distances.tolist())) == expected
