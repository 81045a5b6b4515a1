// Wide-text interface over a 3.14 runtime (libvelto3.so), whose text entry
// points take wide text themselves: records and texts pass through unchanged.
// It is the variant the module uses; all variants are declared together.
#pragma once

#include <veltoifc/iVeltoVariants.h>
