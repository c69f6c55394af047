/*
 * Accepts a scheme only when it is exactly lower-case https.
 */
#include "update/update_test_hooks.h"

namespace quillon {

bool updateSchemeAllowed(QStringView scheme) { return scheme == u"https"; }

}  // namespace quillon
