#!/usr/bin/python3
"""The key/value store of a simulated camera's tree, through python3-lmdb,
while the program is stopped.

  key_value_store.py ROOT fill      the store's key limit of keys "k<i>" with the
                                    values "v<i>", the first 50 in a transaction
                                    each; prints the number of keys
  key_value_store.py ROOT change    every value "stale", keys k1 to k9 removed
  key_value_store.py ROOT check     prints "<keys> keys, <n> as filled"

The key limit: what a back-up carries beside its manifest and every bank's
samples, 65535 - 1 - NumberOfBanks x maxnumberofimages (model.ini, Defaults.xml).
"""
import re
import sys

import lmdb

root = sys.argv[1]
work = root + "/home/root/zul"
banks = int(re.search(r"^NumberOfBanks=(\d+)", open(root + "/home/root/.config/cfg/model.ini").read(), re.M).group(1))
images = int(re.search(r'maxnumberofimages="(\d+)"', open(work + "/AppFiles/Defaults/Defaults.xml").read()).group(1))
limit = 65535 - 1 - banks * images

env = lmdb.open(work + "/AppData/KeyValue", max_dbs=10, map_size=10 * 1024 * 1024)
kv = env.open_db(b"KV", create=False)
verb = sys.argv[2]
if verb == "fill":
    for i in range(50):
        with env.begin(write=True, db=kv) as txn:
            txn.put(b"k%d" % i, b"v%d" % i)
    with env.begin(write=True, db=kv) as txn:
        for i in range(50, limit):
            txn.put(b"k%d" % i, b"v%d" % i)
    print(limit)
elif verb == "change":
    with env.begin(write=True, db=kv) as txn:
        for key, _ in list(txn.cursor()):
            txn.put(key, b"stale")
        for i in range(1, 10):
            txn.delete(b"k%d" % i)
else:
    with env.begin(db=kv) as txn:
        entries = list(txn.cursor())
    same = sum(1 for key, value in entries if key[:1] == b"k" and value == b"v" + key[1:])
    print("%d keys, %d as filled" % (len(entries), same))
env.close()
