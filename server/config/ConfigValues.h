#pragma once

// The configuration values' rules moved down to common/, where the companion programs read them too.
#include "common/ConfigValues.h"
