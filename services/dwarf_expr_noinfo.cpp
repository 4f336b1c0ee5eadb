// Stand-in for the location-expression evaluator until it is linked in:
// every evaluation is refused, so that callers see an unsupported value
// rather than a wrong one.

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf_props.h"

void dwarf_evaluate_expression(ObjectPropertyValue*, uint64_t*, unsigned) {
    str_exception(ERR_UNSUPPORTED, "Location expressions cannot be evaluated");
}
