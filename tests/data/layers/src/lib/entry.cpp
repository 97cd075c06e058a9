// Fixture: the library entry points read every layer below them.
#include "engine/run.hpp"
#include "frontend/parse.hpp"
#include "view/draw.hpp"
