"""Fuzzy search in a word list: the words within a few edits of a query.

A tree over str records measures the edit distance in code points ("café" to
"cafe" is one edit); rnn keeps what is strictly closer than its radius, so
"within 2 edits" is rnn(query, 2.5).
"""

import distance
import space

words = ["kitten", "sitting", "mitten", "fitting", "café", "cafe", "coffee"]
tree = space.create_tree(distance.Edit(), words)

print(sorted((n.record, d) for n, d in tree.rnn("kitten", 2.5)))  # within 2 edits
print([(n.record, d) for n, d in tree.knn("caffe", 3)])  # the 3 nearest
tree.insert("kittens")
tree.erase("coffee")
print(tree.nn("kittenz").record)
