// The elaborator's type_checker instance.
#include "core/elaborator/instance.h"

ORMIK_ELABORATOR_INSTANCE(ormik::passes::TypeChecker)
