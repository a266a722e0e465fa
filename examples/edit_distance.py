"""Edit distance: the fewest insertions, deletions and substitutions between two sequences."""

import distance

edit = distance.Edit()

# kitten -> sitten -> sittin -> sitting
print("kitten / sitting:", edit("kitten", "sitting"))  # 3
print("saturday / sunday:", edit("saturday", "sunday"))  # 3

# Text is compared byte by byte in UTF-8: 'é' is two bytes, so two edits from 'e'.
print("é / e:", edit("é", "e"))  # 2
print("bytes and str mix:", edit(b"abc", "abd"))  # 1

# Lists (or tuples) of numbers, compared with float equality:
# 0.0 equals -0.0, and NaN equals nothing, not even itself.
print("[1, 2, 3] / [1, 3]:", edit([1.0, 2.0, 3.0], [1.0, 3.0]))  # 1
print("[0.0] / [-0.0]:", edit([0.0], [-0.0]))  # 0
print("[nan] / [nan]:", edit([float("nan")], [float("nan")]))  # 1

# Anything else is refused.
try:
    edit("abc", [1.0, 2.0])
except TypeError:
    print("text against a list: TypeError")
