#!/usr/bin/env python3
"""Writes two versions of a synthetic release for bench/delta_update_bench.sh.

    delta_versions.py OLD NEW SIZE_MB [HEADER_FILE]

OLD is SIZE_MiB of random bytes (after the optional header, a small installer script, so that
both versions can be run); NEW is OLD with about 1 % of its bytes rewritten in scattered places
(runs of 64 to 4096 bytes at random offsets) and a few small blocks (1 to 16 KiB) inserted, the
header kept at the start. The random generator is seeded, so the same size always gives the same
files.
"""

import os
import random
import sys

CHUNK = 1 << 20


def main(old_path, new_path, size_mb, header_path=None):
    size = int(size_mb) * CHUNK
    header = b""
    if header_path:
        with open(header_path, "rb") as f:
            header = f.read()
    rng = random.Random(20240601 + size)
    body = size - len(header)

    # Where the new version differs: rewrites of about 1 % of the bytes, and a few insertions.
    rewrites = []
    rewritten = 0
    while rewritten < body // 100:
        length = rng.randint(64, 4096)
        rewrites.append((rng.randrange(0, body - length), length))
        rewritten += length
    insertions = sorted(rng.randrange(0, body) for _ in range(8))
    changes = sorted([(at, "rewrite", length) for at, length in rewrites] +
                     [(at, "insert", rng.randint(1024, 16384)) for at in insertions])

    with open(old_path, "wb") as old, open(new_path, "wb") as new:
        old.write(header)
        new.write(header)
        done = 0
        pending = list(changes)
        while done < body:
            data = bytearray(rng.randbytes(min(CHUNK, body - done)))
            old.write(data)
            end = done + len(data)
            out = bytearray()
            cursor = done
            while pending and pending[0][0] < end:
                at, kind, length = pending.pop(0)
                at = max(at, cursor)
                out += data[cursor - done:at - done]
                if kind == "insert":
                    out += rng.randbytes(length)
                    cursor = at
                else:
                    stop = min(at + length, end)
                    out += rng.randbytes(stop - at)
                    cursor = stop
                    if at + length > end:
                        pending.insert(0, (end, "rewrite", at + length - end))
            out += data[cursor - done:]
            new.write(out)
            done = end
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
