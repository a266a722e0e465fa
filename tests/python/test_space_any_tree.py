"""Trees over other metrics: Manhatten, P_norm, the edit distance of str and
bytes, and Python callables, checked against brute force."""

import math
import pickle
import random

import numpy as np
import pytest

import distance
import space


def levenshtein(a, b):
    """Full-table edit distance of two sequences (the oracle)."""
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[len(b)]


def manhattan(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def pnorm3(a, b):
    return sum(abs(x - y) ** 3 for x, y in zip(a, b)) ** (1 / 3)


def absolute(a, b):
    """A metric on numbers for callable trees (module level, so it pickles)."""
    return abs(a - b)


rng = random.Random(7)
VECTORS = [[rng.uniform(-5, 5) for _ in range(3)] for _ in range(60)]
WORDS = ["".join(rng.choice("abcé") for _ in range(rng.randint(0, 6))) for _ in range(80)]
NUMBERS = [rng.randint(0, 200) for _ in range(70)]
# Words below code point 256 are measured as bytes, the others by code points:
# pairs of both kinds, and mixed ones, must agree with the oracle.
WIDE_WORDS = ["".join(rng.choice("aé日€") for _ in range(rng.randint(0, 6))) for _ in range(80)]

# metric, records, queries, oracle
KINDS = {
    "manhatten": (space.Manhatten(), VECTORS, VECTORS[:5] + [[0.0, 0.0, 0.0]], manhattan),
    "p_norm": (space.P_norm(3.0), VECTORS, VECTORS[:5] + [[1.0, 2.0, 3.0]], pnorm3),
    "edit_str": (distance.Edit(), WORDS, WORDS[:5] + ["cafe", "ééé"], levenshtein),
    "edit_str_wide": (distance.Edit(), WIDE_WORDS, WIDE_WORDS[:5] + ["aéa", "日日€"], levenshtein),
    "edit_bytes": (
        distance.Edit(),
        [w.encode() for w in WORDS],
        [w.encode() for w in WORDS[:5]] + [b"cafe"],
        levenshtein,
    ),
    "callable": (absolute, NUMBERS, NUMBERS[:5] + [-3, 1000], absolute),
}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    metric, records, queries, oracle = KINDS[request.param]
    return space.create_tree(metric, records), records, queries, oracle


def test_searches_match_brute_force(kind):
    tree, records, queries, oracle = kind
    assert len(tree) == len(records) and tree.check_covering()
    for q in queries:
        truth = sorted(oracle(r, q) for r in records)
        assert [d for _, d in tree.knn(q, 7)] == pytest.approx(truth[:7])
        assert tree.nn(q).record == records[tree.nn(q).id]
        r = truth[len(truth) // 3] + 0.5
        got = sorted(d for _, d in tree.rnn(q, r))
        assert got == pytest.approx([d for d in truth if d < r])
        assert all(oracle(n.record, q) == pytest.approx(d) for n, d in tree.rnn(q, r))


def test_batches_agree_with_single_queries(kind):
    tree, _, queries, _ = kind
    d, ids = tree.query(queries, 4, workers=2)
    assert d.shape == (len(queries), 4)
    rids, rd = tree.query_radius(queries, 2.5)
    for i, q in enumerate(queries):
        assert list(d[i]) == pytest.approx([x for _, x in tree.knn(q, 4)])
        assert sorted(rd[i]) == pytest.approx(sorted(x for _, x in tree.rnn(q, 2.5)))


def test_pickle_keeps_tree_and_answers(kind):
    tree, records, queries, _ = kind
    tree.erase(records[3])
    copy = pickle.loads(pickle.dumps(tree, protocol=5))
    assert copy == tree and type(copy) is type(tree)
    assert copy.to_vector() == tree.to_vector() and copy.to_json() == tree.to_json()
    for q in queries:
        assert [(n.id, d) for n, d in copy.knn(q, 5)] == [(n.id, d) for n, d in tree.knn(q, 5)]


def test_erase_and_insert_keep_ids(kind):
    tree, records, queries, oracle = kind
    assert tree.erase(records[0])
    new_id = tree.insert(records[1])
    assert new_id == len(records) and tree[new_id] == records[1]
    with pytest.raises(RuntimeError):
        tree[10**6]


def test_edit_tree_counts_code_points_and_bytes():
    words = space.create_tree(distance.Edit(), ["cafe", "kitten"])
    assert type(words) is space.Tree_Edit
    ((node, d),) = words.knn("café", 1)
    assert (node.record, d) == ("cafe", 1.0)
    raw = space.create_tree(distance.Edit(), [b"cafe"])
    assert type(raw) is space.Tree_Edit_bytes
    assert raw.knn("café".encode(), 1)[0][1] == 2.0  # é is two bytes
    with pytest.raises(TypeError):
        raw.knn("cafe", 1)
    with pytest.raises(TypeError):
        words.insert(b"cafe")
    within_two = sorted(n.record for n, _ in words.rnn("sitting", 2.5))
    assert within_two == [] and [n.record for n, _ in words.rnn("kittens", 2.5)] == ["kitten"]


@pytest.mark.parametrize(
    "metric, good, bad",
    [
        (space.Manhatten(), [[0.0, 1.0]], [[1.0, 2.0], [1.0, 2.0, 3.0]]),
        (space.P_norm(2.0), [[0.0, 1.0]], [[1.0, 2.0], [float("nan"), 1.0]]),
        (space.Manhatten(), [[0.0, 1.0]], [[1.0, 2.0], ["a", 1.0]]),
        (distance.Edit(), ["ab"], ["cd", b"ef"]),
    ],
)
def test_a_bad_record_stores_nothing(metric, good, bad):
    tree = space.create_tree(metric, good)
    before = tree.to_json()
    with pytest.raises((TypeError, ValueError)):
        tree.insert(bad)
    with pytest.raises((TypeError, ValueError)):
        tree.insert(bad[1])
    assert tree.to_json() == before and len(tree) == 1


def test_other_length_query_is_refused():
    tree = space.create_tree(space.Manhatten(), [[0.0, 1.0]])
    with pytest.raises(ValueError):
        tree.knn([1.0], 1)


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "result, error",
    [(Boom(), Boom), (float("nan"), ValueError), (-1.0, ValueError), ("1", TypeError), (None, TypeError)],
)
def test_callable_faults_propagate_and_change_nothing(result, error):
    calls = {"fail": False}

    def metric(a, b):
        if calls["fail"]:
            if isinstance(result, Exception):
                raise result
            return result
        return abs(a - b)

    tree = space.create_tree(metric, [1, 5, 9])
    before = tree.to_json()
    calls["fail"] = True
    for op in (lambda: tree.insert(3), lambda: tree.erase(5), lambda: tree.knn(4, 2)):
        with pytest.raises(error):
            op()
    calls["fail"] = False
    assert tree.to_json() == before and tree.to_vector() == [1, 5, 9]


@pytest.mark.parametrize("insert", ["insert_many", "insert_if_many"])
def test_a_list_that_fails_partway_keeps_the_records_before_it(insert):
    def metric(a, b):
        if "bad" in (a, b):
            raise Boom()
        return abs(len(a) - len(b)) + (a != b)

    tree = space.create_tree(metric, ["a", "bb"])
    args = (["ccc", "dddd", "bad", "eeeee"],) + ((0.5,) if insert == "insert_if_many" else ())
    with pytest.raises(Boom):
        getattr(tree, insert)(*args)
    # The records stored before the failure stay, each with its own object.
    assert tree.to_vector() == ["a", "bb", "ccc", "dddd"]
    tree.insert_many(["ffffff", "g"])
    assert tree.to_vector() == ["a", "bb", "ccc", "dddd", "ffffff", "g"]
    assert [p.record for p, _ in tree.knn("dddd", 6)][0] == "dddd"


def test_callable_tree_holds_any_objects():
    points = [(0.0, 0.0), (3.0, 4.0), (1.0, 1.0)]
    tree = space.create_tree(math.dist, points)
    assert type(tree) is space.Tree_Callable
    assert tree.nn((2.9, 4.1)).record == (3.0, 4.0)
    assert tree.insert_many([(10.0, 10.0)]) is True and tree[3] == (10.0, 10.0)
    d, ids = tree.query([(0.0, 0.1)], 2)
    assert list(ids[0]) == [0, 2]
    with pytest.raises(TypeError):
        space.create_tree(42)


def test_create_tree_euclidean_gives_tree():
    tree = space.create_tree(space.Euclidean(), [[0.0], [2.0]])
    assert type(tree) is space.Tree and len(tree) == 2
    assert type(space.create_tree(space.Euclidean())) is space.Tree


def pnorm15(a, b):
    return sum(abs(x - y) ** 1.5 for x, y in zip(a, b)) ** (1 / 1.5)


@pytest.mark.parametrize(
    "metric, oracle",
    [(space.Manhatten(), manhattan), (space.P_norm(3.0), pnorm3), (space.P_norm(1.5), pnorm15)],
)
def test_norm_trees_answer_by_their_index_as_the_walk_does(metric, oracle):
    # Searched often, a tree makes a search copy whose coordinate index bounds
    # boxes by the tree's own norm; its knn and rnn must be the walk's (same
    # ids in the same order), ties included. A fresh copy from a pickle walks.
    rng = np.random.default_rng(3)
    grid = rng.integers(0, 4, (1500, 3)).astype(float)  # many equal distances
    for data in (grid, rng.random((3000, 4))):
        tree = space.create_tree(metric, data)
        state = pickle.dumps(tree)
        for q in rng.random((300, data.shape[1])).tolist():  # earns the search copy
            tree.knn(q, 10)
        queries = np.vstack([data[:8], rng.random((8, data.shape[1])) * data.max()]).tolist()
        for q in queries:
            walk = pickle.loads(state)
            got = tree.knn(q, 10)
            assert [(n.id, d) for n, d in got] == [(n.id, d) for n, d in walk.knn(q, 10)]
            truth = sorted(oracle(r, q) for r in data.tolist())
            assert [d for _, d in got] == pytest.approx(truth[:10])
            r = truth[40] + 1e-9
            assert [(n.id, d) for n, d in tree.rnn(q, r)] == [(n.id, d) for n, d in walk.rnn(q, r)]


def test_edit_trees_with_many_ties_answer_as_brute_force():
    # Insertion takes the first covering child, newest first: a list in order
    # and the same words shuffled build other trees with the same answers,
    # also after erasures, insertions and a pickle round trip.
    rng = random.Random(11)
    words = ["".join(rng.choice("abc") for _ in range(rng.randint(0, 8))) for _ in range(1200)]
    queries = ["".join(rng.choice("abcd") for _ in range(rng.randint(0, 9))) for _ in range(12)]

    def check(tree, live):
        for q in queries:
            d = {i: levenshtein(w, q) for i, w in live.items()}
            assert [x for _, x in tree.knn(q, 9)] == sorted(d.values())[:9]
            for r in (0.5, 1.5, 2.5):
                assert sorted(n.id for n, _ in tree.rnn(q, r)) == sorted(i for i, x in d.items() if x < r)

    for order in (sorted(words), words):
        tree = space.create_tree(distance.Edit(), order)
        assert tree.check_covering()
        live = dict(enumerate(order))
        check(tree, live)
        for w in order[::4]:
            before = {n.id for n, _ in tree.rnn(w, 0.5)}
            assert tree.erase(w)
            (gone,) = before - {n.id for n, _ in tree.rnn(w, 0.5)}
            del live[gone]
        for w in order[::8]:
            live[tree.insert(w)] = w
        check(tree, live)
        copy = pickle.loads(pickle.dumps(tree))
        assert copy == tree
        check(copy, live)
