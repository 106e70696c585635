#pragma once

#include <QString>

// Outside text (a path, a name, a value read from a device) as a tool tip. Qt shows a tool tip that looks
// like HTML as rich text, so the text is escaped and kept as written: every character shown, its spaces and
// line breaks kept, no wrapping. An empty text gives an empty tip (none is shown).
QString plainToolTip(const QString& text);
