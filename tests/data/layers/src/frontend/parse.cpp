// Fixture: the front end reads the IR, and wrongly the engine beside it.
#include "ir/program.hpp"
#include "engine/run.hpp"
