"""Edit distance: distance.Edit() against rapidfuzz and python-Levenshtein.

Runs every implementation on the same seeded random pairs of lowercase text
and prints the time per call and the ratio of ours to each peer (below 1 means
we are faster). The distances are checked to agree before anything is timed.

    PYTHONPATH=build/<release-dir> python3 benchmarks/bench_edit_distance.py

Uses whichever module `distance` is importable; a missing peer is left out.
"""

import argparse
import collections
import itertools
import random
import string
import time

import distance

SEED = 20240605
ALPHABET = string.ascii_lowercase

# (label, length range, pairs per run): each run takes a few tens of ms.
CASES = [
    ("length 8", (8, 8), 20_000),
    ("length 64", (64, 64), 10_000),
    ("length 1,000", (1_000, 1_000), 400),
    ("length 10,000", (10_000, 10_000), 8),
    ("100,000 calls, 8-16 chars", (8, 16), 100_000),
]


def implementations():
    found = {"dravik": distance.Edit()}
    try:
        from rapidfuzz.distance import Levenshtein as rapidfuzz_levenshtein

        found["rapidfuzz"] = rapidfuzz_levenshtein.distance
    except ImportError:
        pass
    try:
        import Levenshtein

        found["python-Levenshtein"] = Levenshtein.distance
    except ImportError:
        pass
    return found


def random_pairs(rng, length_range, count):
    low, high = length_range

    def text():
        return "".join(rng.choices(ALPHABET, k=rng.randint(low, high)))

    return [(text(), text()) for _ in range(count)]


def seconds_per_call(functions, pairs, repeats):
    """Best of `repeats` runs over all pairs, for each function.

    The functions take turns within each repeat, so a burst of load from other
    processes hits all of them alike, and time is the process's CPU time, which
    such load inflates far less than the wall clock. starmap keeps the loop in C.
    """
    best = dict.fromkeys(functions, float("inf"))
    for _ in range(repeats):
        for name, function in functions.items():
            start = time.process_time()
            collections.deque(itertools.starmap(function, pairs), maxlen=0)
            best[name] = min(best[name], time.process_time() - start)
    return {name: seconds / len(pairs) for name, seconds in best.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="runs per case; the best counts")
    args = parser.parse_args()

    functions = implementations()
    peers = [name for name in functions if name != "dravik"]
    rng = random.Random(SEED)
    print(f"distance module: {distance.__file__}")
    print(f"best of {args.repeats} runs (CPU time), seed {SEED}, alphabet a-z\n")

    header = f"{'case':<27}" + "".join(f"{name + ' us/call':>27}" for name in functions)
    header += "".join(f"{'dravik / ' + name:>29}" for name in peers)
    print(header)
    print("-" * len(header))
    for label, length_range, count in CASES:
        pairs = random_pairs(rng, length_range, count)
        check = pairs[:50]
        expected = [functions["dravik"](a, b) for a, b in check]
        for name in peers:
            got = [functions[name](a, b) for a, b in check]
            if got != expected:
                raise SystemExit(f"{name} disagrees with dravik on {label}")
        times = seconds_per_call(functions, pairs, args.repeats)
        row = f"{label:<27}" + "".join(f"{times[name] * 1e6:>27.3f}" for name in functions)
        row += "".join(f"{times['dravik'] / times[name]:>29.2f}" for name in peers)
        print(row)


if __name__ == "__main__":
    main()
