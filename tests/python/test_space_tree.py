import contextlib
import gc
import io
import json
import math
import random
import sys
import weakref

import pytest

import space

# Root 0 with children 1 and 2, where 1 has children 3 and 4.
FIVE_LINE_RECORDS = [[0.0], [1.0], [-1.0], [1.0], [0.55]]
FIVE_LINE_DRAWING = "(0)\n ├──(1)\n |   ├──(3)\n |   └──(4)\n └──(2)\n"


def euclidean(a, b):
    """The library's sum, in the same order, so that ties stay ties."""
    total = 0.0
    for x, y in zip(a, b):
        diff = x - y
        total += diff * diff
    return math.sqrt(total)


def chain():
    """[100] level 7 > [1] level 6 > [3] level 5 > [0] level 4."""
    return space.Tree([[0.0], [3.0], [1.0], [100.0]])


def test_construction():
    empty = space.Tree()
    assert len(empty) == 0 and empty.size() == 0 and empty.empty() and empty.root() is None
    assert len(space.Tree(truncate=3)) == 0
    for t in [space.Tree([[0.0, 0.0], [1.0, 1.0]]), space.Tree(p=[[0.0, 0.0], [1.0, 1.0]], truncate=3)]:
        assert len(t) == 2 and t[0] == [0.0, 0.0] and t[1] == [1.0, 1.0]
    assert len(space.Tree([])) == 0
    assert space.Tree.__init__.__doc__.count("Empty tree") == 1


def test_insert_and_lookup():
    t = space.Tree()
    assert t.insert([1, 2]) == 0  # ints are accepted
    assert t.insert([[1.0, 2.0], [3.0, 4.0]]) is True
    assert t.insert(r for r in [[5.0, 6.0]]) is True  # a generator of records
    assert t.to_vector() == [[1.0, 2.0], [1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    with pytest.raises(RuntimeError, match=r"^tree has no such ID:5$"):
        t[5]
    for bad in [
        lambda: t[-1],
        lambda: t.knn([0.0], -1),
        lambda: t.knn([0.0], 2**32),
        lambda: t.insert("ab"),
        lambda: t.knn(x=[0.0], k=1),
        lambda: t.erase(None),
    ]:
        with pytest.raises(TypeError):
            bad()


def test_erase_keeps_other_ids():
    t = chain()
    assert t.erase([2.0]) is False
    assert t.erase([100.0]) is True
    with pytest.raises(RuntimeError, match="no such ID:3"):
        t[3]
    assert [t[i] for i in range(3)] == [[0.0], [3.0], [1.0]]
    assert t.insert([7.0]) == 4
    for r in [[0.0], [3.0], [1.0], [7.0]]:
        assert t.erase(r) is True
    assert t.empty() and t.root() is None and t.insert([1.0]) == 5


def test_queries_return_nodes_with_distances():
    t = chain()
    node = t.nn([2.0])
    assert isinstance(node, space.Node)
    result = t.knn([2.0], 2)
    assert [d for _, d in result] == [1.0, 1.0]
    assert result[0][0] is node  # the same Python object while it lives
    assert t.root() is t.root()
    assert sorted(d for _, d in t.rnn([2.0], 1.5)) == [1.0, 1.0]
    assert t.rnn([2.0], 1.0) == []  # strictly closer than the range
    assert t.knn([2.0], 0) == [] and len(t.knn([2.0], 4_000_000_000)) == 4
    empty = space.Tree()
    assert empty.nn([1.0]) is None and empty.knn([1.0], 3) == [] and empty.rnn([1.0], 3.0) == []


def test_nodes_keep_their_tree_alive():
    t = chain()
    before = sys.getrefcount(t)
    held = [t.nn([1.0]), t.root(), t.knn([1.0], 3), t.rnn([1.0], 50.0)]
    assert sys.getrefcount(t) > before
    del t
    gc.collect()
    _ = [[0.0] * 100 for _ in range(1000)]  # reuse freed memory, if any was freed
    assert all(isinstance(n, space.Node) for n, _ in held[2] + held[3])
    del held
    gc.collect()
    t = chain()
    before = sys.getrefcount(t)
    t.knn([1.0], 3)
    t.rnn([1.0], 50.0)
    gc.collect()
    assert sys.getrefcount(t) == before  # dropped results release the tree


def test_nodes_die_cleanly_when_watched_or_while_an_error_unwinds():
    t = chain()
    before = sys.getrefcount(t)
    node = t.root()
    died = []
    watcher = weakref.ref(node, lambda _: died.append(True))
    del node
    assert died and watcher() is None and sys.getrefcount(t) == before

    def raise_with_the_only_references_in_nodes():
        found = space.Tree([[0.0], [1.0], [2.0]]).rnn([0.0], 5.0)
        assert len(found) == 3
        raise KeyError("kept")

    with pytest.raises(KeyError, match="kept"):  # the tree dies with its Nodes as the error unwinds
        raise_with_the_only_references_in_nodes()


def test_nodes_dropped_by_one_tree_serve_another():
    a = space.Tree([[float(i)] for i in range(50)])
    b = space.Tree([[float(i) + 0.5] for i in range(50)])
    before_a, before_b = sys.getrefcount(a), sys.getrefcount(b)
    a.rnn([10.0], 100.0)  # 50 Nodes made for a and dropped at once
    found = b.rnn([10.0], 100.0)
    assert sys.getrefcount(a) == before_a
    assert sorted(n.record[0] for n, _ in found) == [i + 0.5 for i in range(50)]
    by_record = {n.record[0]: n for n, _ in found}
    assert b.nn([20.4]) is by_record[20.5] and len({id(n) for n in by_record.values()}) == 50
    assert b.erase([20.5])
    with pytest.raises(RuntimeError, match="erased"):
        by_record[20.5].id
    del found, by_record
    assert sys.getrefcount(b) == before_b
    # The Node of the erased record was dropped too: no later Node says erased.
    again = b.rnn([20.0], 2.0)
    assert sorted(n.record[0] for n, _ in again) == [18.5, 19.5, 21.5]
    parents = [n.parent for n, _ in again if n.parent is not None]
    assert parents and all(p is b.nn(p.record) for p in parents)  # b's Nodes, not a's
    assert sorted(b[n.id][0] for n, _ in again) == [18.5, 19.5, 21.5]


@pytest.mark.parametrize(
    "records, k",
    [
        ([[rng.uniform(-5, 5) for _ in range(3)] for rng in [random.Random(1)] for _ in range(300)], 7),
        ([[float(i % 4), float(i % 3)] for i in range(60)], 5),  # many ties
    ],
)
def test_queries_agree_with_brute_force(records, k):
    t = space.Tree(records)
    rng = random.Random(11)
    for _ in range(25):
        q = [rng.uniform(-5, 5) for _ in records[0]]
        ranked = sorted(euclidean(r, q) for r in records)
        assert [d for _, d in t.knn(q, k)] == ranked[:k]
        assert t.nn(q) is t.knn(q, 1)[0][0]
        r = ranked[k]
        assert sorted(d for _, d in t.rnn(q, r)) == [d for d in ranked if d < r]


def test_insert_if_forms_differ():
    t = space.Tree([[0.0]])
    assert t.insert_if([[0.8], [0.9]], 0.5) == 2  # each compared with the root only
    single = space.Tree([[0.0]])
    assert single.insert_if([0.8], 0.5) == (1, True)
    assert single.insert_if([0.9], 0.5) == (1, False)  # the nearest record's ID
    assert space.Tree().insert_if([[0.0], [0.1], [5.0]], 1.0) == 2
    assert space.Tree().insert_if([3.0], 1.0) == (0, True)


def test_printing_goes_through_sys_stdout():
    t = space.Tree(FIVE_LINE_RECORDS)
    rng = random.Random(20)
    points = [[rng.uniform(0, 10)] for _ in range(12)]
    broken = space.Tree(points)
    for p in points[:6]:  # erasure leaves a node out of covering distance
        broken.erase(p)
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        t.print()
        t.print_levels()
        assert broken.check_covering() is False
    text = captured.getvalue()
    assert text.startswith(FIVE_LINE_DRAWING) and "level: -2,  node ID: 3,  child ids: " in text
    assert text.endswith("level:3\n") and "covering ill here (11) --> (9)" in text
    assert repr(t) == "Tree(size=5)" and repr(space.Tree()) == "Tree(size=0)"


def test_printing(capfd):
    space.Tree().print()
    t = space.Tree(FIVE_LINE_RECORDS)
    t.print()
    levels = t.print_levels()
    out = capfd.readouterr().out
    drawing, listing = out[len("Empty tree\n") :].split("level:", 1)
    assert out.startswith("Empty tree\n")
    assert drawing == FIVE_LINE_DRAWING
    assert ("level:" + listing).splitlines() == [
        "level: 0,  node ID: 0,  child ids: 1, 2, ",
        "level: -1,  node ID: 2,  child ids: ",
        "level: -1,  node ID: 1,  child ids: 3, 4, ",
        "level: -2,  node ID: 4,  child ids: ",
        "level: -2,  node ID: 3,  child ids: ",
    ]
    assert levels == {-2: 2, -1: 2, 0: 1} and list(levels) == [-2, -1, 0]
    assert t.level_size() == 0 and t.check_covering() is True
    assert space.Tree().print_levels() == {} and space.Tree().level_size() == 0


def test_json_export():
    assert space.Tree([[1.0, 2.0]]).to_json() == (
        '{\n"nodes": [\n{ "id":0, "values":[ 1.000000,2.000000 ]}\n],\n"edges": [\n]}\n'
    )
    t = chain()
    parsed = json.loads(t.to_json())
    assert [n["id"] for n in parsed["nodes"]] == [3, 2, 1, 0]
    assert [(e["source"], e["target"], e["distance"]) for e in parsed["edges"]] == [
        (3, 2, 99.0),
        (2, 1, 2.0),
        (1, 0, 3.0),
    ]
    assert json.loads(space.Tree().to_json()) == {"nodes": [], "edges": []}
    # A callable formats each record; its text goes in unchanged.
    custom = json.loads(t.to_json(lambda r: json.dumps({"x": r[0]})))
    assert custom["nodes"][0]["values"] == {"x": 100.0}

    def fail(_):
        raise KeyError("formatter")

    with pytest.raises(KeyError, match="formatter"):
        t.to_json(fail)
    assert t.insert([5.0]) == 4  # no lock was left behind
    with pytest.raises(TypeError):
        t.to_json(5)
    for wrong, name in [(5, "int"), (None, "NoneType"), (b"[ 1 ]", "bytes"), ([1.0], "list")]:
        with pytest.raises(TypeError, match=f"must return str, not {name}$"):
            t.to_json(lambda r, wrong=wrong: wrong)
    with pytest.raises(UnicodeEncodeError):
        t.to_json(lambda r: "\ud800")
    assert t.insert([6.0]) == 5


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_records_are_refused_and_change_nothing(bad):
    t = space.Tree([[0.0], [1.0], [2.0]])
    before = t.to_json()
    ways_in = [
        lambda: t.insert([bad]),
        lambda: t.insert([[7.0], [bad], [8.0]]),  # checked whole before any is stored
        lambda: t.insert_if([1.0, bad], 0.5),
        lambda: t.insert_if([[7.0], [bad]], 0.5),
        lambda: space.Tree([[7.0], [bad]]),
    ]
    for way_in in ways_in:
        with pytest.raises(ValueError, match="not finite"):
            way_in()
        assert t.to_json() == before and len(t) == 3
    assert t.insert([5.0]) == 3  # no ID used up
    assert [d for _, d in t.knn([0.0], 2)] == [0.0, 1.0]
    assert t.erase([0.0])


def test_nan_query_finds_nothing():
    t = space.Tree([[0.0], [1.0], [2.0]])
    nan = float("nan")
    assert t.nn([nan]) is None
    assert t.knn([nan], 2) == [] and t.rnn([nan], 10.0) == []
    assert not t.erase([nan]) and len(t) == 3


def test_records_closer_than_the_squares_can_hold():
    # With the plain sum of squares 1e-170 measured 0 from 0.0 and the wrong record went.
    t = space.Tree([[0.0], [1e-170]])
    assert t.erase([1e-170]) is True
    assert t.to_vector() == [[0.0]]
    assert t.knn([1e-170], 1)[0][1] == 1e-170
    far = space.Tree([[0.0], [1e300], [-1e300]])
    assert [d for _, d in far.knn([0.0], 3)] == [0.0, 1e300, 1e300]


def test_distances_along_the_tree():
    t = space.Tree(FIVE_LINE_RECORDS)
    assert t.distance_by_id(3, 3) == 0.0
    assert t.distance_by_id(3, 1) == t.distance_by_id(1, 3) == 0.0  # parent_dist of 3 is 0
    assert t.distance_by_id(1, 2) == pytest.approx(1.0)  # mean of 1 and 1
    assert t.distance([0.55], [0.55]) == 0.0
    with pytest.raises(RuntimeError, match=r"^tree has no such ID: 9$"):
        t.distance_by_id(9, 8)
    with pytest.raises(RuntimeError):
        space.Tree().distance([1.0], [2.0])


def test_equality():
    t = chain()
    assert t == t and t == chain()
    assert not (t == space.Tree([[0.0], [3.0], [1.0], [100.5]]))
    assert not (t == space.Tree()) and space.Tree() == space.Tree()
    assert not (t == 5) and not (5 == t) and t != "tree"
    with pytest.raises(TypeError):
        hash(t)
    with pytest.raises(TypeError):
        space.Node()


def test_clustering():
    rng = random.Random(3)
    points = [[rng.uniform(0, 10), rng.uniform(0, 10)] for _ in range(40)]
    t = space.Tree(points)
    (everything,) = t.clustering([1.0], [[5.0, 5.0]])
    assert sorted(everything) == list(range(40))
    half = t.clustering([0.5, 1.0], [[5.0, 5.0], [6.0, 6.0]])
    assert [len(c) for c in half] == [20, 20]
    assert sorted(half[0] + half[1]) == list(range(40))
    assert t.clustering([0.0, 1.0], [points[7]])[1][0] == 7  # the centre's own record first
    assert t.clustering([1.0], [1, 0], [[0.0, 0.0], points[7]])[0][0] == 7
    assert t.clustering([], [[0.0, 0.0]]) == []
    for distribution, message in [
        ([0.3, 0.2], "distribution is not sorted"),
        ([0.3, 1.5], r"distribution value outside \[0, 1\]"),
        ([0.75, -0.25], "distribution is not sorted"),
        ([-0.5, 1.0], r"distribution value outside \[0, 1\]"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            t.clustering(distribution, [[0.0, 0.0]])
    for call in [
        lambda: t.clustering([1.0], [5], [[0.0, 0.0]]),
        lambda: t.clustering([1.0], [], [[0.0, 0.0]]),
        lambda: t.clustering([1.0], []),
        lambda: space.Tree().clustering([1.0], [[0.0]]),
    ]:
        with pytest.raises(ValueError):
            call()


def test_node_accessors_on_the_chain():
    t = chain()
    root = t.root()
    assert (root.id, root.record, root.level, root.parent_dist, root.parent) == (3, [100.0], 7, 0.0, None)
    assert repr(root) == "Node(id=3, level=7)"
    path = [root]
    while path[-1].children:
        (child,) = path[-1].children
        assert child.parent is path[-1]
        path.append(child)
    assert [(n.id, n.level, n.parent_dist) for n in path] == [
        (3, 7, 0.0),
        (2, 6, 99.0),
        (1, 5, 2.0),
        (0, 4, 3.0),
    ]
    assert t.nn([2.0]) is path[1] and path[1].record == [1.0]
    rec = path[1].record
    rec.append(5.0)  # a copy: the tree is unchanged
    assert t[2] == [1.0]
    with pytest.raises(AttributeError):
        root.level = 3


def test_erased_nodes_stay_erased():
    t = space.Tree([[float(i)] for i in range(200)])
    held = {n.id: n for n, _ in t.knn([0.0], 200)}
    for i in range(0, 200, 2):
        assert t.erase([float(i)])
    for i in range(200, 600):  # new nodes may reuse the freed memory
        t.insert([float(i)])
    fresh = {n for n, _ in t.knn([0.0], 500)}
    for id_, node in held.items():
        if id_ % 2:
            assert node.id == id_ and node.record == [float(id_)]
        else:
            assert node not in fresh and repr(node) == "Node(erased)"
            for attribute in ["id", "record", "level", "parent_dist", "parent", "children"]:
                with pytest.raises(RuntimeError, match="erased"):
                    getattr(node, attribute)


def test_live_nodes_keep_their_identity_while_others_come_and_go():
    t = space.Tree([[float(i)] for i in range(3000)])
    held = {n.id: n for n, _ in t.knn([0.0], 3000)}
    ids = list(held)
    random.Random(5).shuffle(ids)
    for id_ in ids[:2000]:  # handles die in no particular order
        del held[id_]
    again = {n.id: n for n, _ in t.knn([0.0], 3000)}
    assert all(again[id_] is node for id_, node in held.items())
    for id_ in held:
        assert t.erase([float(id_)])
    assert all(repr(node) == "Node(erased)" for node in held.values())
    assert all(node.id == id_ for id_, node in again.items() if id_ not in held)


def test_nodes_whose_handles_died_can_be_erased_and_their_memory_reused():
    t = space.Tree([[float(i)] for i in range(500)])
    held = [n for n, _ in t.knn([0.0], 500)]
    del held  # every Node dies before the tree is read again
    for i in range(0, 500, 2):
        assert t.erase([float(i)])
    for i in range(500, 900):  # new nodes may reuse the freed memory
        t.insert([float(i)])
    found = [n for n, _ in t.knn([0.0], 650)]
    assert sorted(n.id for n in found) == sorted([*range(1, 500, 2), *range(500, 900)])
    assert all(n.record == [float(n.id)] for n in found)
    assert t.rnn([1.0], 0.5)[0][0] is found[0]


def test_handles_made_after_a_mass_of_them_died_belong_to_their_own_tree():
    # More Nodes die at once than the bindings keep freed handles for; the
    # handles made next, for another tree, must each name a node of that
    # tree, keep it alive, and be retired only by that tree's erasures.
    a = space.Tree([[float(i)] for i in range(40000)])
    b = space.Tree([[-float(i)] for i in range(1, 40001)])
    held = [n for n, _ in a.rnn([0.0], 1e9)]
    assert len(held) == 40000
    del held
    from_b = [n for n, _ in b.rnn([-20000.0], 1e9)]
    from_a = {n.id: n for n, _ in a.rnn([0.0], 100.5)}
    assert sorted(n.record[0] for n in from_b) == [-float(i) for i in range(40000, 0, -1)]
    assert sorted(from_a) == list(range(101))
    assert all(n.record == [float(id_)] for id_, n in from_a.items())
    for i in range(0, 101, 2):
        assert a.erase([float(i)])
    assert all((repr(n) == "Node(erased)") == (id_ % 2 == 0) for id_, n in from_a.items())
    assert not any(repr(n) == "Node(erased)" for n in from_b)
    del b
    gc.collect()
    assert all(n.record == [-float(n.id + 1)] for n in from_b)  # they keep b alive


def test_erasing_the_root_promotes_a_leaf():
    t = chain()
    old_root, leaf = t.root(), t.nn([0.0])
    assert leaf.level == 4
    assert t.erase([100.0])
    assert t.root() is leaf and leaf.level == 7 and leaf.parent is None
    assert [c.id for c in leaf.children] == [2] and leaf.children[0].parent_dist == 1.0
    with pytest.raises(RuntimeError, match="erased"):
        old_root.level
    del t
    gc.collect()
    assert leaf.record == [0.0]  # its node keeps the tree alive
