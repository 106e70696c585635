#pragma once

class QXTextField;

// One text field kept to measure text widths (never shown): set its text, call sizeToFit() and read
// its width. Main thread.
QXTextField& sizingTextField();
