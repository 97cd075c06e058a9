#pragma once
// Fixture: the engine reads the IR and the platform.
#include "ir/program.hpp"
#include "platform/text.hpp"
