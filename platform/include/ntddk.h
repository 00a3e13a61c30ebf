// The NT driver kit's main header: everything of <wdm.h> plus the few NT-only additions.
#pragma once

#include "wdm.h"
