#pragma once

// Insets of a rectangle's four edges, in points.
struct NSEdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const NSEdgeInsets&) const = default;
};
