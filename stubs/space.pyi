from __future__ import annotations
import collections.abc
import distance
import numpy
import numpy.typing
import typing
__all__: list[str] = ['Euclidean', 'Manhatten', 'Matrix_Euclidean', 'Matrix_Manhatten', 'Matrix_P_norm', 'Node', 'Node_Callable', 'Node_Edit', 'Node_Edit_bytes', 'Node_Manhatten', 'Node_P_norm', 'P_norm', 'Tree', 'Tree_Callable', 'Tree_Edit', 'Tree_Edit_bytes', 'Tree_Manhatten', 'Tree_P_norm', 'create_matrix', 'create_tree']
class Euclidean:
    def __getstate__(self) -> tuple[int]:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
class Manhatten:
    def __getstate__(self) -> tuple[int]:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
class P_norm:
    def __getstate__(self) -> tuple[int, float]:
        ...
    def __init__(self, exponent: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    @property
    def exponent(self) -> float:
        ...
class Matrix_Euclidean:
    def __call__(self, i: typing.SupportsInt | typing.SupportsIndex, j: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        access a distance by two IDs
        """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        """
        access a data record by ID
        """
    def __getstate__(self) -> tuple[int, Euclidean, typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        empty matrix
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        Construct a new Matrix with one data record
        """
    @typing.overload
    def __init__(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> None:
        """
        Construct a new Matrix with set of data records
        """
    @typing.overload
    def __init__(self, items: collections.abc.Iterator) -> None:
        ...
    def __len__(self) -> int:
        """
        amount of data records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        change data record by ID
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def erase(self, index: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        erase data record from Matrix by ID
        """
    @typing.overload
    def insert(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        append data record to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[int]:
        """
        append set of data records to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        append data record into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> list[tuple[int, bool]]:
        """
        append data records into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex = 10) -> list[tuple[int, float]]:
        """
        find  K nearest neighbours of data record
        """
    def nn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        find nearest neighbour of data record
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], range: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> list[tuple[int, float]]:
        """
        find all nearest neighbour in range [0;distance]
        """
class Matrix_Manhatten:
    def __call__(self, i: typing.SupportsInt | typing.SupportsIndex, j: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        access a distance by two IDs
        """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        """
        access a data record by ID
        """
    def __getstate__(self) -> tuple[int, Manhatten, typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        empty matrix
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        Construct a new Matrix with one data record
        """
    @typing.overload
    def __init__(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> None:
        """
        Construct a new Matrix with set of data records
        """
    @typing.overload
    def __init__(self, items: collections.abc.Iterator) -> None:
        ...
    def __len__(self) -> int:
        """
        amount of data records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        change data record by ID
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def erase(self, index: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        erase data record from Matrix by ID
        """
    @typing.overload
    def insert(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        append data record to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[int]:
        """
        append set of data records to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        append data record into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> list[tuple[int, bool]]:
        """
        append data records into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex = 10) -> list[tuple[int, float]]:
        """
        find  K nearest neighbours of data record
        """
    def nn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        find nearest neighbour of data record
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], range: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> list[tuple[int, float]]:
        """
        find all nearest neighbour in range [0;distance]
        """
class Matrix_P_norm:
    def __call__(self, i: typing.SupportsInt | typing.SupportsIndex, j: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        access a distance by two IDs
        """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        """
        access a data record by ID
        """
    def __getstate__(self) -> tuple[int, P_norm, typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        empty matrix
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        Construct a new Matrix with one data record
        """
    @typing.overload
    def __init__(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> None:
        """
        Construct a new Matrix with set of data records
        """
    @typing.overload
    def __init__(self, items: collections.abc.Iterator) -> None:
        ...
    def __len__(self) -> int:
        """
        amount of data records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        change data record by ID
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def erase(self, index: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        erase data record from Matrix by ID
        """
    @typing.overload
    def insert(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        append data record to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[int]:
        """
        append set of data records to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        append data record into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> list[tuple[int, bool]]:
        """
        append data records into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex = 10) -> list[tuple[int, float]]:
        """
        find  K nearest neighbours of data record
        """
    def nn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        find nearest neighbour of data record
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], range: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> list[tuple[int, float]]:
        """
        find all nearest neighbour in range [0;distance]
        """
class Tree:
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        ...
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        ...
    def __getstate__(self) -> tuple[int, int, int, numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        Empty tree
        """
    @typing.overload
    def __init__(self, p: numpy.typing.NDArray[numpy.float64], truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        ...
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        ...
    def __len__(self) -> int:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        ...
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        ...
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        ...
    def distance(self, a: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], b: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> float:
        ...
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        ...
    def empty(self) -> bool:
        ...
    def erase(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> bool:
        ...
    @typing.overload
    def insert(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        ...
    @typing.overload
    def insert(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> bool:
        ...
    @typing.overload
    def insert(self, records: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        ...
    @typing.overload
    def insert_if(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        ...
    @typing.overload
    def insert_if(self, records: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def level_size(self) -> int:
        ...
    def nn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> typing.Any:
        ...
    def prepare_search(self) -> bool:
        """
        make the search copy (and its coordinate index) now rather than once searches have earned it; returns whether the tree has one
        """
    def print(self) -> None:
        ...
    def print_levels(self) -> dict[int, int]:
        ...
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        ...
    def root(self) -> typing.Any:
        ...
    def size(self) -> int:
        ...
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable[[list[float]], str]) -> str:
        ...
    @typing.overload
    def to_json(self) -> str:
        ...
    def to_vector(self) -> list[list[float]]:
        ...
    @property
    def nbytes(self) -> int:
        """
        bytes the tree holds: nodes, records, child lists, ID index, search copy and coordinate index
        """
    @property
    def search_copy(self) -> bool:
        """
        whether the tree may make a search copy of itself (True by default); False frees it at once
        """
    @search_copy.setter
    def search_copy(self, arg1: bool) -> None:
        ...
class Node:
    def __repr__(self) -> str:
        ...
    @property
    def children(self) -> list:
        ...
    @property
    def id(self) -> int:
        ...
    @property
    def level(self) -> int:
        ...
    @property
    def parent(self) -> typing.Any:
        ...
    @property
    def parent_dist(self) -> float:
        ...
    @property
    def record(self) -> list[float]:
        ...
class Tree_Manhatten:
    """
    Cover tree over records measured by the distance it was made with
    """
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree_Manhatten) -> bool:
        """
        same shape, IDs, levels, parent distances, records and child order
        """
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        """
        NotImplemented for any other object
        """
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        the record with this ID; RuntimeError if there is none
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, metric: Manhatten, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        A tree measured by `metric` holding `records` (None: empty), their IDs their positions
        """
    def __len__(self) -> int:
        """
        the number of records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        """
        pickles the tree with its arrays out of band under protocol 5
        """
    def __repr__(self) -> str:
        """
        the class and the number of records
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        """
        True when every child lies within its parent's covering distance; prints the others
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        """
        clusters of record IDs around points[ids[0]], sized by the cumulative distribution
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        """
        clusters of record IDs around points[0], sized by the cumulative distribution
        """
    def distance(self, a: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], b: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> float:
        """
        tree path distance between the nodes nearest to a and b
        """
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        mean edge length along the tree between the nodes of two IDs
        """
    def empty(self) -> bool:
        """
        True when the tree holds no record
        """
    def erase(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> bool:
        """
        removes one record at distance 0 from the given one; False if none
        """
    @typing.overload
    def insert(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        stores one record; returns its new ID
        """
    @typing.overload
    def insert(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> bool:
        """
        stores every record of the list in order; returns True
        """
    @typing.overload
    def insert_if(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        stores the record only when its nearest record is farther than threshold: (new ID, True), or (the nearest record's ID, False)
        """
    @typing.overload
    def insert_if(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        stores each record farther than threshold from the root's record at its turn; returns how many
        """
    def knn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex) -> list:
        """
        up to k (node, distance) pairs, nearest first
        """
    def level_size(self) -> int:
        """
        the root's level; 0 for an empty tree
        """
    def nn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> typing.Any:
        """
        the nearest node, or None for an empty tree
        """
    def print(self) -> None:
        """
        draws the tree on standard output
        """
    def print_levels(self) -> dict[int, int]:
        """
        prints one line per node; returns the number of nodes per level
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows padded with inf and -1; on `workers` threads (-1: one per core) without the interpreter lock
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records closer than r to each query: (ids, distances), lists of numpy arrays, one per query (or the two arrays for one query); on `workers` threads without the interpreter lock
        """
    def rnn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        """
        every (node, distance) pair with distance < the given one (strictly closer), in the order found
        """
    def root(self) -> typing.Any:
        """
        the root node, or None
        """
    def size(self) -> int:
        """
        the number of records
        """
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable) -> str:
        """
        nodes and edges as JSON text, each record written as the text formatter(record) returns
        """
    @typing.overload
    def to_json(self) -> str:
        """
        nodes and edges as JSON text, records as JSON strings
        """
    def to_vector(self) -> list:
        """
        the records in ascending ID order
        """
class Node_Manhatten:
    """
    A node of a tree: a reference into it
    """
    def __repr__(self) -> str:
        """
        the node's ID and level
        """
    @property
    def children(self) -> list:
        """
        the child nodes in stored order
        """
    @property
    def id(self) -> int:
        """
        the record ID
        """
    @property
    def level(self) -> int:
        """
        the level
        """
    @property
    def parent(self) -> typing.Any:
        """
        the parent node, or None at the root
        """
    @property
    def parent_dist(self) -> float:
        """
        the distance to the parent's record; 0 at the root
        """
    @property
    def record(self) -> typing.Any:
        """
        the record
        """
class Tree_P_norm:
    """
    Cover tree over records measured by the distance it was made with
    """
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree_P_norm) -> bool:
        """
        same shape, IDs, levels, parent distances, records and child order
        """
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        """
        NotImplemented for any other object
        """
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        the record with this ID; RuntimeError if there is none
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, metric: P_norm, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        A tree measured by `metric` holding `records` (None: empty), their IDs their positions
        """
    def __len__(self) -> int:
        """
        the number of records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        """
        pickles the tree with its arrays out of band under protocol 5
        """
    def __repr__(self) -> str:
        """
        the class and the number of records
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        """
        True when every child lies within its parent's covering distance; prints the others
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        """
        clusters of record IDs around points[ids[0]], sized by the cumulative distribution
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        """
        clusters of record IDs around points[0], sized by the cumulative distribution
        """
    def distance(self, a: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], b: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> float:
        """
        tree path distance between the nodes nearest to a and b
        """
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        mean edge length along the tree between the nodes of two IDs
        """
    def empty(self) -> bool:
        """
        True when the tree holds no record
        """
    def erase(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> bool:
        """
        removes one record at distance 0 from the given one; False if none
        """
    @typing.overload
    def insert(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        stores one record; returns its new ID
        """
    @typing.overload
    def insert(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> bool:
        """
        stores every record of the list in order; returns True
        """
    @typing.overload
    def insert_if(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        stores the record only when its nearest record is farther than threshold: (new ID, True), or (the nearest record's ID, False)
        """
    @typing.overload
    def insert_if(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        stores each record farther than threshold from the root's record at its turn; returns how many
        """
    def knn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex) -> list:
        """
        up to k (node, distance) pairs, nearest first
        """
    def level_size(self) -> int:
        """
        the root's level; 0 for an empty tree
        """
    def nn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> typing.Any:
        """
        the nearest node, or None for an empty tree
        """
    def print(self) -> None:
        """
        draws the tree on standard output
        """
    def print_levels(self) -> dict[int, int]:
        """
        prints one line per node; returns the number of nodes per level
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows padded with inf and -1; on `workers` threads (-1: one per core) without the interpreter lock
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records closer than r to each query: (ids, distances), lists of numpy arrays, one per query (or the two arrays for one query); on `workers` threads without the interpreter lock
        """
    def rnn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        """
        every (node, distance) pair with distance < the given one (strictly closer), in the order found
        """
    def root(self) -> typing.Any:
        """
        the root node, or None
        """
    def size(self) -> int:
        """
        the number of records
        """
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable) -> str:
        """
        nodes and edges as JSON text, each record written as the text formatter(record) returns
        """
    @typing.overload
    def to_json(self) -> str:
        """
        nodes and edges as JSON text, records as JSON strings
        """
    def to_vector(self) -> list:
        """
        the records in ascending ID order
        """
class Node_P_norm:
    """
    A node of a tree: a reference into it
    """
    def __repr__(self) -> str:
        """
        the node's ID and level
        """
    @property
    def children(self) -> list:
        """
        the child nodes in stored order
        """
    @property
    def id(self) -> int:
        """
        the record ID
        """
    @property
    def level(self) -> int:
        """
        the level
        """
    @property
    def parent(self) -> typing.Any:
        """
        the parent node, or None at the root
        """
    @property
    def parent_dist(self) -> float:
        """
        the distance to the parent's record; 0 at the root
        """
    @property
    def record(self) -> typing.Any:
        """
        the record
        """
class Tree_Edit:
    """
    Cover tree over records measured by the distance it was made with
    """
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree_Edit) -> bool:
        """
        same shape, IDs, levels, parent distances, records and child order
        """
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        """
        NotImplemented for any other object
        """
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        the record with this ID; RuntimeError if there is none
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, metric: distance.Edit, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        A tree measured by `metric` holding `records` (None: empty), their IDs their positions
        """
    def __len__(self) -> int:
        """
        the number of records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        """
        pickles the tree with its arrays out of band under protocol 5
        """
    def __repr__(self) -> str:
        """
        the class and the number of records
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        """
        True when every child lies within its parent's covering distance; prints the others
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence[str]) -> list[list[int]]:
        """
        clusters of record IDs around points[ids[0]], sized by the cumulative distribution
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence[str]) -> list[list[int]]:
        """
        clusters of record IDs around points[0], sized by the cumulative distribution
        """
    def distance(self, a: str, b: str) -> float:
        """
        tree path distance between the nodes nearest to a and b
        """
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        mean edge length along the tree between the nodes of two IDs
        """
    def empty(self) -> bool:
        """
        True when the tree holds no record
        """
    def erase(self, record: str) -> bool:
        """
        removes one record at distance 0 from the given one; False if none
        """
    @typing.overload
    def insert(self, record: str) -> int:
        """
        stores one record; returns its new ID
        """
    @typing.overload
    def insert(self, records: collections.abc.Sequence[str]) -> bool:
        """
        stores every record of the list in order; returns True
        """
    @typing.overload
    def insert_if(self, record: str, threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        stores the record only when its nearest record is farther than threshold: (new ID, True), or (the nearest record's ID, False)
        """
    @typing.overload
    def insert_if(self, records: collections.abc.Sequence[str], threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        stores each record farther than threshold from the root's record at its turn; returns how many
        """
    def knn(self, record: str, k: typing.SupportsInt | typing.SupportsIndex) -> list:
        """
        up to k (node, distance) pairs, nearest first
        """
    def level_size(self) -> int:
        """
        the root's level; 0 for an empty tree
        """
    def nn(self, record: str) -> typing.Any:
        """
        the nearest node, or None for an empty tree
        """
    def print(self) -> None:
        """
        draws the tree on standard output
        """
    def print_levels(self) -> dict[int, int]:
        """
        prints one line per node; returns the number of nodes per level
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows padded with inf and -1; on `workers` threads (-1: one per core) without the interpreter lock
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records closer than r to each query: (ids, distances), lists of numpy arrays, one per query (or the two arrays for one query); on `workers` threads without the interpreter lock
        """
    def rnn(self, record: str, distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        """
        every (node, distance) pair with distance < the given one (strictly closer), in the order found
        """
    def root(self) -> typing.Any:
        """
        the root node, or None
        """
    def size(self) -> int:
        """
        the number of records
        """
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable) -> str:
        """
        nodes and edges as JSON text, each record written as the text formatter(record) returns
        """
    @typing.overload
    def to_json(self) -> str:
        """
        nodes and edges as JSON text, records as JSON strings
        """
    def to_vector(self) -> list:
        """
        the records in ascending ID order
        """
class Node_Edit:
    """
    A node of a tree: a reference into it
    """
    def __repr__(self) -> str:
        """
        the node's ID and level
        """
    @property
    def children(self) -> list:
        """
        the child nodes in stored order
        """
    @property
    def id(self) -> int:
        """
        the record ID
        """
    @property
    def level(self) -> int:
        """
        the level
        """
    @property
    def parent(self) -> typing.Any:
        """
        the parent node, or None at the root
        """
    @property
    def parent_dist(self) -> float:
        """
        the distance to the parent's record; 0 at the root
        """
    @property
    def record(self) -> typing.Any:
        """
        the record
        """
class Tree_Edit_bytes:
    """
    Cover tree over records measured by the distance it was made with
    """
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree_Edit_bytes) -> bool:
        """
        same shape, IDs, levels, parent distances, records and child order
        """
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        """
        NotImplemented for any other object
        """
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        the record with this ID; RuntimeError if there is none
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, metric: distance.Edit, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        A tree measured by `metric` holding `records` (None: empty), their IDs their positions
        """
    def __len__(self) -> int:
        """
        the number of records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        """
        pickles the tree with its arrays out of band under protocol 5
        """
    def __repr__(self) -> str:
        """
        the class and the number of records
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        """
        True when every child lies within its parent's covering distance; prints the others
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence[bytes]) -> list[list[int]]:
        """
        clusters of record IDs around points[ids[0]], sized by the cumulative distribution
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence[bytes]) -> list[list[int]]:
        """
        clusters of record IDs around points[0], sized by the cumulative distribution
        """
    def distance(self, a: bytes, b: bytes) -> float:
        """
        tree path distance between the nodes nearest to a and b
        """
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        mean edge length along the tree between the nodes of two IDs
        """
    def empty(self) -> bool:
        """
        True when the tree holds no record
        """
    def erase(self, record: bytes) -> bool:
        """
        removes one record at distance 0 from the given one; False if none
        """
    @typing.overload
    def insert(self, record: bytes) -> int:
        """
        stores one record; returns its new ID
        """
    @typing.overload
    def insert(self, records: collections.abc.Sequence[bytes]) -> bool:
        """
        stores every record of the list in order; returns True
        """
    @typing.overload
    def insert_if(self, record: bytes, threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        stores the record only when its nearest record is farther than threshold: (new ID, True), or (the nearest record's ID, False)
        """
    @typing.overload
    def insert_if(self, records: collections.abc.Sequence[bytes], threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        stores each record farther than threshold from the root's record at its turn; returns how many
        """
    def knn(self, record: bytes, k: typing.SupportsInt | typing.SupportsIndex) -> list:
        """
        up to k (node, distance) pairs, nearest first
        """
    def level_size(self) -> int:
        """
        the root's level; 0 for an empty tree
        """
    def nn(self, record: bytes) -> typing.Any:
        """
        the nearest node, or None for an empty tree
        """
    def print(self) -> None:
        """
        draws the tree on standard output
        """
    def print_levels(self) -> dict[int, int]:
        """
        prints one line per node; returns the number of nodes per level
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows padded with inf and -1; on `workers` threads (-1: one per core) without the interpreter lock
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records closer than r to each query: (ids, distances), lists of numpy arrays, one per query (or the two arrays for one query); on `workers` threads without the interpreter lock
        """
    def rnn(self, record: bytes, distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        """
        every (node, distance) pair with distance < the given one (strictly closer), in the order found
        """
    def root(self) -> typing.Any:
        """
        the root node, or None
        """
    def size(self) -> int:
        """
        the number of records
        """
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable) -> str:
        """
        nodes and edges as JSON text, each record written as the text formatter(record) returns
        """
    @typing.overload
    def to_json(self) -> str:
        """
        nodes and edges as JSON text, records as JSON strings
        """
    def to_vector(self) -> list:
        """
        the records in ascending ID order
        """
class Node_Edit_bytes:
    """
    A node of a tree: a reference into it
    """
    def __repr__(self) -> str:
        """
        the node's ID and level
        """
    @property
    def children(self) -> list:
        """
        the child nodes in stored order
        """
    @property
    def id(self) -> int:
        """
        the record ID
        """
    @property
    def level(self) -> int:
        """
        the level
        """
    @property
    def parent(self) -> typing.Any:
        """
        the parent node, or None at the root
        """
    @property
    def parent_dist(self) -> float:
        """
        the distance to the parent's record; 0 at the root
        """
    @property
    def record(self) -> typing.Any:
        """
        the record
        """
class Tree_Callable:
    """
    Cover tree over any Python objects, measured by a Python callable f(a, b) -> float; answers are exact when f is a metric
    """
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree_Callable) -> bool:
        """
        same shape, IDs, levels, parent distances, records and child order
        """
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        """
        NotImplemented for any other object
        """
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        the record with this ID; RuntimeError if there is none
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, metric: typing.Any, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        A tree measured by `metric` holding `records` (None: empty), their IDs their positions
        """
    def __len__(self) -> int:
        """
        the number of records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        """
        pickles the tree with its arrays out of band under protocol 5
        """
    def __repr__(self) -> str:
        """
        the class and the number of records
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        """
        True when every child lies within its parent's covering distance; prints the others
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence) -> list[list[int]]:
        """
        clusters of record IDs around points[ids[0]], sized by the cumulative distribution
        """
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence) -> list[list[int]]:
        """
        clusters of record IDs around points[0], sized by the cumulative distribution
        """
    def distance(self, a: typing.Any, b: typing.Any) -> float:
        """
        tree path distance between the nodes nearest to a and b
        """
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        mean edge length along the tree between the nodes of two IDs
        """
    def empty(self) -> bool:
        """
        True when the tree holds no record
        """
    def erase(self, record: typing.Any) -> bool:
        """
        removes one record at distance 0 from the given one; False if none
        """
    def insert(self, record: typing.Any) -> int:
        """
        stores one record; returns its new ID
        """
    def insert_if(self, record: typing.Any, threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        stores the record only when its nearest record is farther than threshold: (new ID, True), or (the nearest record's ID, False)
        """
    def insert_if_many(self, records: collections.abc.Sequence, threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        stores each record farther than threshold from the root's record at its turn; returns how many
        """
    def insert_many(self, records: collections.abc.Sequence) -> bool:
        """
        stores every record of the list in order; returns True
        """
    def knn(self, record: typing.Any, k: typing.SupportsInt | typing.SupportsIndex) -> list:
        """
        up to k (node, distance) pairs, nearest first
        """
    def level_size(self) -> int:
        """
        the root's level; 0 for an empty tree
        """
    def nn(self, record: typing.Any) -> typing.Any:
        """
        the nearest node, or None for an empty tree
        """
    def print(self) -> None:
        """
        draws the tree on standard output
        """
    def print_levels(self) -> dict[int, int]:
        """
        prints one line per node; returns the number of nodes per level
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query of the sequence X: (distances, ids), numpy arrays of shape (m, k), rows padded with inf and -1; runs on this thread with the interpreter lock held, so workers is checked and otherwise unused
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records closer than r to each query of the sequence X: (ids, distances), lists of numpy arrays, one per query; runs with the interpreter lock held, workers unused
        """
    def rnn(self, record: typing.Any, distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        """
        every (node, distance) pair with distance < the given one (strictly closer), in the order found
        """
    def root(self) -> typing.Any:
        """
        the root node, or None
        """
    def size(self) -> int:
        """
        the number of records
        """
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable) -> str:
        """
        nodes and edges as JSON text, each record written as the text formatter(record) returns
        """
    @typing.overload
    def to_json(self) -> str:
        """
        nodes and edges as JSON text, records as JSON strings
        """
    def to_vector(self) -> list:
        """
        the records in ascending ID order
        """
class Node_Callable:
    """
    A node of a tree: a reference into it
    """
    def __repr__(self) -> str:
        """
        the node's ID and level
        """
    @property
    def children(self) -> list:
        """
        the child nodes in stored order
        """
    @property
    def id(self) -> int:
        """
        the record ID
        """
    @property
    def level(self) -> int:
        """
        the level
        """
    @property
    def parent(self) -> typing.Any:
        """
        the parent node, or None at the root
        """
    @property
    def parent_dist(self) -> float:
        """
        the distance to the parent's record; 0 at the root
        """
    @property
    def record(self) -> typing.Any:
        """
        the record
        """
@typing.overload
def create_matrix(dravik: Euclidean, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> Matrix_Euclidean:
    """
    Distance matrix factory
    """
@typing.overload
def create_matrix(dravik: Euclidean, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> Matrix_Euclidean:
    ...
@typing.overload
def create_matrix(dravik: Euclidean) -> Matrix_Euclidean:
    ...
@typing.overload
def create_matrix(dravik: Manhatten, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> Matrix_Manhatten:
    """
    Distance matrix factory
    """
@typing.overload
def create_matrix(dravik: Manhatten, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> Matrix_Manhatten:
    ...
@typing.overload
def create_matrix(dravik: Manhatten) -> Matrix_Manhatten:
    ...
@typing.overload
def create_matrix(dravik: P_norm, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> Matrix_P_norm:
    """
    Distance matrix factory
    """
@typing.overload
def create_matrix(dravik: P_norm, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> Matrix_P_norm:
    ...
@typing.overload
def create_matrix(dravik: P_norm) -> Matrix_P_norm:
    ...
@typing.overload
def create_matrix(dravik: Euclidean, items: collections.abc.Iterator) -> typing.Any:
    ...
@typing.overload
def create_matrix(dravik: Manhatten, items: collections.abc.Iterator) -> typing.Any:
    ...
@typing.overload
def create_matrix(dravik: P_norm, items: collections.abc.Iterator) -> typing.Any:
    ...
@typing.overload
def create_tree(metric: Euclidean, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> Tree:
    """
    A tree measured by `metric`: Euclidean() gives a Tree, Manhatten() a Tree_Manhatten, P_norm(p) a Tree_P_norm, distance.Edit() a Tree_Edit over str (a Tree_Edit_bytes over bytes records) and any other callable f(a, b) -> float a Tree_Callable; `records` (None: none) get IDs 0, 1, ...
    """
@typing.overload
def create_tree(metric: Manhatten, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> Tree_Manhatten:
    """
    A tree measured by `metric`: Euclidean() gives a Tree, Manhatten() a Tree_Manhatten, P_norm(p) a Tree_P_norm, distance.Edit() a Tree_Edit over str (a Tree_Edit_bytes over bytes records) and any other callable f(a, b) -> float a Tree_Callable; `records` (None: none) get IDs 0, 1, ...
    """
@typing.overload
def create_tree(metric: P_norm, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> Tree_P_norm:
    """
    A tree measured by `metric`: Euclidean() gives a Tree, Manhatten() a Tree_Manhatten, P_norm(p) a Tree_P_norm, distance.Edit() a Tree_Edit over str (a Tree_Edit_bytes over bytes records) and any other callable f(a, b) -> float a Tree_Callable; `records` (None: none) get IDs 0, 1, ...
    """
@typing.overload
def create_tree(metric: distance.Edit, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> Tree_Edit | Tree_Edit_bytes:
    """
    A tree measured by `metric`: Euclidean() gives a Tree, Manhatten() a Tree_Manhatten, P_norm(p) a Tree_P_norm, distance.Edit() a Tree_Edit over str (a Tree_Edit_bytes over bytes records) and any other callable f(a, b) -> float a Tree_Callable; `records` (None: none) get IDs 0, 1, ...
    """
@typing.overload
def create_tree(metric: collections.abc.Callable, records: typing.Any = None, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> Tree_Callable:
    """
    A tree measured by `metric`: Euclidean() gives a Tree, Manhatten() a Tree_Manhatten, P_norm(p) a Tree_P_norm, distance.Edit() a Tree_Edit over str (a Tree_Edit_bytes over bytes records) and any other callable f(a, b) -> float a Tree_Callable; `records` (None: none) get IDs 0, 1, ...
    """
