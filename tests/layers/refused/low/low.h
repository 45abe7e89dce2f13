// Lowest layer: must not reach up.
#pragma once

#include "high/high.h"
