// The simulated gateway lives with its program in tools/SimGateway; tests reach
// it under this name as well.
#pragma once

#include "../../tools/SimGateway/SimGateway.h"
