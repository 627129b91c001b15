/* Vision library core: errors, allocation, library state, arrays and regions of interest. */
#ifndef MVL_H
#define MVL_H

#include "MvAlloc.h"
#include "MvArray.h"
#include "MvError.h"
#include "MvLibrary.h"
#include "MvRoi.h"

#endif /* MVL_H */
