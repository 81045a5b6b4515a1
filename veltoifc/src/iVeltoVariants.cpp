// Every interface variant, instantiated from the one template.
#include "iVeltoVariantImpl.h"

VELTO_VARIANTS(VELTO_VARIANT_DEFINE)
