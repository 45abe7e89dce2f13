/* What the weak-import test module exports. */
#pragma once

#include <olvek/types.h>

OLVEK_BEGIN_DECLS
int weak_import_unprovided_is_null(void);
int weak_import_service_is_bound(void);
OLVEK_END_DECLS
