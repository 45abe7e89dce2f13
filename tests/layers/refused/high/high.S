/* Assembly of high, through the same check. */
#include "high.h"
