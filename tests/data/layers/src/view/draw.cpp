// Fixture: the drawings read the IR and their own headers.
#include "ir/program.hpp"
#include "view/draw.hpp"
