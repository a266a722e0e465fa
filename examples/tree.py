"""A cover tree: insertion, neighbour queries, erasure, export, clustering."""

import json
import random

import space

rng = random.Random(0)
points = [[rng.uniform(0, 10), rng.uniform(0, 10)] for _ in range(1000)]
tree = space.Tree(points)  # record IDs are 0 .. 999, in list order
print("records:", len(tree), " root level:", tree.level_size(), " covering holds:", tree.check_covering())

query = [5.0, 5.0]
nearest = min(range(len(points)), key=lambda i: sum((a - b) ** 2 for a, b in zip(points[i], query)))
print(
    "brute-force nearest: ID",
    nearest,
    "at",
    round(sum((a - b) ** 2 for a, b in zip(points[nearest], query)) ** 0.5, 4),
)
for node, distance in tree.knn(query, 3):  # (Node, distance) pairs, nearest first
    print("  knn:", round(distance, 4))
print("records closer than 0.5:", len(tree.rnn(query, 0.5)))

# IDs stay with their records; erased IDs are never reused.
print("erase record 0:", tree.erase(points[0]), " new ID:", tree.insert([11.0, 11.0]))

# Keep near-duplicates out.
print("insert_if far enough:", tree.insert_if([5.0, 5.0], 0.01))

# Three clusters around a centre: the nearest 10 %, the next 40 %, the rest.
clusters = tree.clustering([0.1, 0.5, 1.0], [query])
print("cluster sizes:", [len(c) for c in clusters])

small = space.Tree([[0.0], [3.0], [1.0], [100.0]])
small.print()
print(json.loads(small.to_json())["edges"])
