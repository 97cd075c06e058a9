// Fixture: an IR file reading the engine, two layers above it.
#include "ir/program.hpp"
#include "engine/run.hpp"
