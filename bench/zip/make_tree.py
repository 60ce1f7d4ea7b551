#!/usr/bin/env python3
"""make_tree.py FOLDER: about 5 000 files in 50 folders, three in ten of
them random bytes and the rest word text, sized so that Info-ZIP's archive
of the tree is about 200 MB. Always the same tree (fixed seed)."""

import os
import random
import sys

FILES = 5000
FOLDERS = 50


def main():
    root = sys.argv[1]
    rng = random.Random(4)
    vocabulary = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz')
                          for _ in range(rng.randint(2, 10)))
                  for _ in range(3000)]
    words = rng.choices(vocabulary, weights=[1 / (i + 1) for i in range(3000)],
                        k=1_200_000)
    lines = []
    for i in range(0, len(words), 12):
        lines.append(' '.join(words[i:i + 12]))
    pool = ('\n'.join(lines) + '\n').encode()
    for n in range(FILES):
        folder = os.path.join(root, 'd%02d' % (n % FOLDERS))
        os.makedirs(folder, exist_ok=True)
        if n % 10 < 3:
            size = int(rng.lognormvariate(10.5, 1.0))
            data = rng.randbytes(min(size, 4_000_000))
            name = 'blob%04d.bin' % n
        else:
            size = min(int(rng.lognormvariate(10.9, 1.0)), len(pool) - 1)
            start = rng.randrange(0, len(pool) - size)
            data = pool[start:start + size]
            name = 'text%04d.txt' % n
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
