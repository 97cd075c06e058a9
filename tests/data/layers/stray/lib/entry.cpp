// Fixture: an include of something outside the layers.
#include "tests/helper.hpp"
