#pragma once

// Where the pointer is in relation to a StatusButton.
enum MouseStatus : int {
    msOut = 0,  // outside
    msIn = 1,   // inside
    msDown = 2, // pressed
};
