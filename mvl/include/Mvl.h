/* Vision library: errors, allocation, library state, arrays, regions of interest, data
 * structures, the copy, split, merge, resize and convert-and-scale operations, the type
 * registry, histograms, the focus-comparison record and the exposure step. */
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
#include "MvResize.h"
#include "MvSparse.h"
#include "MvTypes.h"
#include "MvSeqSort.h"
#include "MvPersistence.h"
#include "MvHistogram.h"
#include "MvFocus.h"

#endif /* MVL_H */
