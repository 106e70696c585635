#pragma once

#include <QFont>

// The font named "menlo" at a size (a fixed-pitch font of the system where menlo is missing): the font of
// hexadecimal bytes and addresses in the tables.
QFont menloFont(int pixelSize = 12);
