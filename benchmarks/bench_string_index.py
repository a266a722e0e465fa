"""Fuzzy search in a word list: an edit-distance tree (space.create_tree with
distance.Edit()) against rapidfuzz's scans and a BK-tree (pybktree), in one
process on the same words.

Words: the web2 list of the `english-words` package (235,970 words; --n takes
the first n in sorted order). Queries: words of the list with one or two random
edits (insert, delete or replace a letter), seeded. One query per call, as a
Python caller makes them; the answers are checked equal to rapidfuzz's before
anything is timed (sets of words in range; distances of the nearest).

Tasks, each ours / peer:
  build      create_tree(Edit(), words) against pybktree.BKTree(Levenshtein.distance, words)
  within 1   tree.rnn(q, 1.5) against the faster of rapidfuzz's process.extract(q, words,
             scorer=Levenshtein.distance, score_cutoff=1, limit=None) and
             process.cdist([q], words, scorer=Levenshtein.distance, score_cutoff=1)
  within 2   the same with 2.5 and score_cutoff=2
  nearest    tree.nn(q) against process.extractOne(q, words, scorer=Levenshtein.distance)
  10 nearest tree.knn(q, 10) against process.extract(q, words, scorer=Levenshtein.distance, limit=10)

    python3 benchmarks/bench_string_index.py [--n N] [--queries 200]
"""

import argparse
import random
import time

import numpy as np
from english_words import get_english_words_set
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein

import distance
import space


def edited(word, edits, rng):
    """`word` with `edits` random single-letter edits."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    w = list(word)
    for _ in range(edits):
        kind = rng.randrange(3) if w else 0
        at = rng.randrange(len(w) + (1 if kind == 0 else 0)) if w else 0
        if kind == 0:
            w.insert(at, rng.choice(letters))
        elif kind == 1:
            del w[at]
        else:
            w[at] = rng.choice(letters)
    return "".join(w)


def per_call(fn, queries):
    """Seconds per call of fn(q) over the queries."""
    start = time.perf_counter()
    for q in queries:
        fn(q)
    return (time.perf_counter() - start) / len(queries)


def main():
    """Runs the tasks and prints the ratios."""
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--n", type=int, default=0, help="the first n words only (0: all)")
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    words = sorted(get_english_words_set(["web2"], lower=False, alpha=False))
    if args.n:
        words = words[: args.n]
    rng = random.Random(5)
    queries = [edited(rng.choice(words), 1 + i % 2, rng) for i in range(args.queries)]
    print(f"{len(words)} words, {len(queries)} queries (one or two edits)")

    start = time.perf_counter()
    tree = space.create_tree(distance.Edit(), words)
    ours_build = time.perf_counter() - start
    import Levenshtein as lev
    import pybktree

    start = time.perf_counter()
    pybktree.BKTree(lev.distance, words)
    peer_build = time.perf_counter() - start

    def within_scan(q, r):
        return process.extract(q, words, scorer=Levenshtein.distance, score_cutoff=r, limit=None)

    def within_cdist(q, r):
        return process.cdist([q], words, scorer=Levenshtein.distance, score_cutoff=r)

    # The answers first: equal sets in range, equal nearest distances.
    for q in queries:
        for r in (1, 2):
            ours = sorted(p.record for p, _ in tree.rnn(q, r + 0.5))
            theirs = sorted(w for w, _, _ in within_scan(q, r))
            assert ours == theirs, (q, r)
            row = within_cdist(q, r)[0]
            assert sorted(words[i] for i in np.flatnonzero(row <= r)) == theirs
        assert (
            Levenshtein.distance(q, tree.nn(q).record)
            == process.extractOne(q, words, scorer=Levenshtein.distance)[1]
        )
        ours_k = sorted(d for _, d in tree.knn(q, 10))
        theirs_k = sorted(d for _, d, _ in process.extract(q, words, scorer=Levenshtein.distance, limit=10))
        assert ours_k == theirs_k, q

    print(f"{'task':<12} {'ours us':>10} {'peer us':>10} {'ratio':>7}  peer")
    print(
        f"{'build':<12} {ours_build * 1e6:10.0f} {peer_build * 1e6:10.0f} {ours_build / peer_build:7.2f}  pybktree"
    )
    for r in (1, 2):
        ours = per_call(lambda q: tree.rnn(q, r + 0.5), queries)
        scan = per_call(lambda q: within_scan(q, r), queries)
        cdist = per_call(lambda q: within_cdist(q, r), queries)
        peer, name = min((scan, "process.extract"), (cdist, "process.cdist"))
        print(f"{'within ' + str(r):<12} {ours * 1e6:10.1f} {peer * 1e6:10.1f} {ours / peer:7.2f}  {name}")
    ours = per_call(tree.nn, queries)
    peer = per_call(lambda q: process.extractOne(q, words, scorer=Levenshtein.distance), queries)
    print(f"{'nearest':<12} {ours * 1e6:10.1f} {peer * 1e6:10.1f} {ours / peer:7.2f}  process.extractOne")
    ours = per_call(lambda q: tree.knn(q, 10), queries)
    peer = per_call(lambda q: process.extract(q, words, scorer=Levenshtein.distance, limit=10), queries)
    print(f"{'10 nearest':<12} {ours * 1e6:10.1f} {peer * 1e6:10.1f} {ours / peer:7.2f}  process.extract")


if __name__ == "__main__":
    main()
