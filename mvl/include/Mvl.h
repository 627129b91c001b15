/* Vision library: errors, allocation, library state, arrays, regions of interest, data
 * structures, and the copy, split, merge and convert-and-scale operations. */
#ifndef MVL_H
#define MVL_H

#include "MvAlloc.h"
#include "MvArray.h"
#include "MvDataStructs.h"
#include "MvError.h"
#include "MvLibrary.h"
#include "MvRoi.h"
#include "MvConvert.h"
#include "MvCopy.h"
#include "MvSparse.h"

#endif /* MVL_H */
