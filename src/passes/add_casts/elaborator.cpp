// The elaborator's add_casts instance.
#include "core/elaborator/instance.h"

ORMIK_ELABORATOR_INSTANCE(ormik::passes::AddCasts)
