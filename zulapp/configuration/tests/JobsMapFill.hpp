// A python3-lmdb script that fills the jobs map to its last half kilobyte
// with a database of its own; run on the closed store with the jobs folder
// and the map size as its two arguments, it prints "full".
#pragma once

#include <string>

namespace configtest {

inline std::string FillJobsMapScript() {
    return "import lmdb,sys\n"
           "e=lmdb.open(sys.argv[1], map_size=int(sys.argv[2]), max_dbs=200, lock=False, sync=False, metasync=False)\n"
           "d=e.open_db(b'FILL')\n"
           "n=0\n"
           "for size in (1<<20, 1<<16, 1<<12, 1<<9):\n"
           "    while True:\n"
           "        try:\n"
           "            with e.begin(write=True, db=d) as t: t.put(b'%08d' % n, bytes(size))\n"
           "        except lmdb.MapFullError: break\n"
           "        n+=1\n"
           "e.sync(True)\n"
           "print('full')";
}

}  // namespace configtest
