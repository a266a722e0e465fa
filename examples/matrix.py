"""A distance matrix: records, their pairwise distances, neighbour queries."""

import space

# Three corners of a 3-4-5 triangle.
m = space.Matrix_Euclidean([[0.0, 0.0], [3.0, 0.0], [3.0, 4.0]])
print("records:", list(m))
print("distance 0-2:", m(0, 2))  # 5.0
print("nearest to [2.9, 0.2]:", m.nn([2.9, 0.2]))  # 1
print("two nearest to [0, 1]:", m.knn([0.0, 1.0], k=2))
print("within 3.5 of [3, 2]:", m.rnn([3.0, 2.0], range=3.5))

# Keep only records farther than 1.0 from everything stored.
print("insert_if:", m.insert_if([[0.5, 0.5], [10.0, 10.0]], 1.0))

# Erasing renumbers later records; their distances are kept, not recomputed.
m.erase(0)
print("after erasing record 0:", list(m), "distance 0-1:", m(0, 1))

# Other distance functions: the factory takes the function object.
cube = space.create_matrix(space.P_norm(3.0), [[0.0, 0.0], [1.0, 1.0]])
print(cube, "p=3 distance:", cube(0, 1), "= 2 ** (1/3)")
