import numpy as np
import pytest

import distance
import space

BASE = np.array([[0.0, 1.5, -2.0], [3.0, 4.0, 0.5], [1.0, -1.0, 2.0], [2.5, 0.0, 1.0], [-1.0, 2.0, 0.0]])

# Every layout the buffer path reads, each with what .tolist() gives.
LAYOUTS = {
    "float64": BASE,
    "float32": BASE.astype(np.float32),
    "longdouble": BASE.astype(np.longdouble),
    "float16": BASE.astype(np.float16),  # read element by element
    "int64": (BASE * 2).astype(np.int64),
    "uint8": np.abs(BASE * 2).astype(np.uint8),
    "int16": (BASE * 2).astype(np.int16),
    "bool": BASE > 0.5,
    "fortran": np.asfortranarray(BASE),
    "column strides": np.ascontiguousarray(np.hstack([BASE, BASE]))[:, ::2],
    "reversed": BASE[::-1, ::-1],
    "big endian": BASE.astype(">f8"),
    "objects of numbers": BASE.astype(object),
}


@pytest.mark.parametrize("name", LAYOUTS)
def test_arrays_give_what_their_lists_give(name):
    X = LAYOUTS[name]
    rows = X.tolist()
    q = X[1]
    t, tl = space.Tree(X), space.Tree(rows)
    assert t.to_vector() == tl.to_vector() and t.to_json() == tl.to_json()
    assert t.insert(q) == tl.insert(q.tolist())  # 1-D: the one-record form
    assert t.insert(X[:2]) is True and tl.insert(rows[:2])  # 2-D: the list form
    assert [(n.id, d) for n, d in t.knn(q, 4)] == [(n.id, d) for n, d in tl.knn(q.tolist(), 4)]
    assert [(n.id, d) for n, d in t.rnn(q, 3.0)] == [(n.id, d) for n, d in tl.rnn(q.tolist(), 3.0)]
    assert t.nn(q).id == tl.nn(q.tolist()).id
    assert t.insert_if(q, 0.5) == tl.insert_if(q.tolist(), 0.5)
    assert t.insert_if(X, 0.5) == tl.insert_if(rows, 0.5)
    assert t.erase(q) is tl.erase(q.tolist()) is True
    assert t.clustering([1.0], X[:1]) == tl.clustering([1.0], rows[:1])
    assert t.to_vector() == tl.to_vector()

    m, ml = space.Matrix_Euclidean(X), space.Matrix_Euclidean(rows)
    assert [m[i] for i in range(len(m))] == [ml[i] for i in range(len(ml))]
    assert m.insert(q) == ml.insert(q.tolist()) and m.insert(X) == ml.insert(rows)
    assert m.knn(q, 3) == ml.knn(q.tolist(), 3) and m.rnn(q, 2.0) == ml.rnn(q.tolist(), 2.0)
    m[0] = q
    ml[0] = q.tolist()
    assert m(0, 1) == ml(0, 1)
    made = space.create_matrix(space.P_norm(3.0), X)
    assert made(1, 2) == space.create_matrix(space.P_norm(3.0), rows)(1, 2)
    assert distance.Edit()(X[0], X[1]) == distance.Edit()(rows[0], rows[1])


def test_empty_arrays_follow_their_rank():
    assert len(space.Matrix_Euclidean(np.empty(0))) == 1  # one empty record, as from []
    assert len(space.Matrix_Euclidean(np.empty((0, 3)))) == 0  # no records
    assert len(space.Matrix_Euclidean(np.empty((2, 0)))) == 2
    # A tree reads a float64 array's rows in place: the same shapes as its list.
    assert len(space.Tree(np.empty((0, 3)))) == 0
    assert space.Tree(np.empty((2, 0))).to_vector() == [[], []]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_a_tree_refuses_an_array_with_a_value_not_finite(bad):
    X = BASE.copy()
    X[3, 1] = bad
    for given in (X, X.tolist(), np.asfortranarray(X)):
        with pytest.raises(ValueError, match="not finite"):
            space.Tree(given)
    t = space.Tree()
    assert t.insert(np.empty((0, 3))) is True and len(t) == 0
    assert t.insert(np.empty(0)) == 0 and t[0] == []
    assert distance.Edit()(np.empty(0), np.array([1.0, 2.0])) == 2


@pytest.mark.parametrize(
    "bad",
    [
        np.array([1 + 2j, 3.0]),
        np.array(["1.0", "2.0"]),
        np.array([b"1", b"2"]),
        np.array([1.0, "x"], dtype=object),
        np.zeros((2, 2, 2)),  # a list of lists of lists is no record either
        np.float64(1.0),
    ],
)
def test_non_records_raise_type_error(bad):
    t = space.Tree([[0.0, 0.0]])
    m = space.Matrix_Euclidean([[0.0, 0.0]])
    for call in [
        lambda: t.insert(bad),
        lambda: t.knn(bad, 1),
        lambda: m.insert(bad),
        lambda: space.Tree(bad),
        lambda: distance.Edit()(bad, bad),
    ]:
        with pytest.raises(TypeError):
            call()
    assert len(t) == 1 and len(m) == 1


def test_float64_needs_no_conversion_pass():
    # Overloads tried without conversions must take a float64 array, as they
    # take a list of floats; ints, as in lists, only in the converting pass.
    t = space.Tree()
    assert t.insert(np.array([1.0, 2.0])) == 0
    assert t.insert(np.array([[1, 2], [3, 4]])) is True
    assert t.to_vector() == [[1.0, 2.0], [1.0, 2.0], [3.0, 4.0]]
    big = np.array([2**63 - 1, 2**64 - 1], dtype=np.uint64)
    assert space.Matrix_Euclidean(big)[0] == [float(v) for v in big.tolist()]


class _Float(float):
    pass


@pytest.mark.parametrize(
    "record",
    [
        [1.5, -2.0, 3.25],  # plain floats: read directly
        (1.5, -2.0, 3.25),
        [1.5, -2, 3.25],  # an int among them: the general conversion
        [_Float(1.5), -2.0, 3.25],
        [np.float64(1.5), -2.0, 3.25],
    ],
    ids=["floats", "tuple", "int", "float subclass", "numpy scalar"],
)
def test_sequences_of_numbers_are_records(record):
    t = space.Tree([record, [0.0, 0.0, 0.0]])
    assert t[0] == [1.5, -2.0, 3.25]
    assert t.nn(record).id == 0
    # A list of ints or of floats reaches the same overloads: a record is one
    # record and a list of them a list, whatever their numbers.
    assert t.insert(record) == 2 and t.insert([record, record]) is True
    assert len(t) == 5


def test_a_list_that_stops_being_floats_is_refused_whole():
    t = space.Tree([[0.0, 0.0]])
    with pytest.raises(TypeError):
        t.insert([1.0, "x"])
    with pytest.raises(TypeError):
        space.Tree([[1.0, 2.0], [3.0, None]])
    assert len(t) == 1
