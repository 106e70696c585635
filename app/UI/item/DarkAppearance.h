#pragma once

// True when the application shows the dark appearance.
bool isDarkAppearance();
