#pragma once
// Fixture: the IR reads the platform.
#include "platform/text.hpp"
