#pragma once
// Fixture: the lowest layer, including nothing of the project.
