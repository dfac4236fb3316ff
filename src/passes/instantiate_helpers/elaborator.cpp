// The elaborator's instantiate_helpers instance.
#include "core/elaborator/instance.h"

ORMIK_ELABORATOR_INSTANCE(ormik::passes::InstantiateHelpers)
