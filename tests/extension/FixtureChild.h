// The fixture child of the service's end-to-end tests: the marker string it keeps in its memory.
#pragma once

inline constexpr char kMarker[] = "tarvex-fixture-marker-5d2b9";
