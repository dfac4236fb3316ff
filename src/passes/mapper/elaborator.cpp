// The elaborator's mapper instance.
#include "core/elaborator/instance.h"

ORMIK_ELABORATOR_INSTANCE(ormik::passes::Mapper)
