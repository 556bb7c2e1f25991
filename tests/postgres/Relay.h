// The relay is a helper of tests/support; this name stays for the tests that
// include it from here.
#pragma once

#include "support/Relay.h"
