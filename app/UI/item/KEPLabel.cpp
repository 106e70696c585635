/*
 * Sets up a text field as a label entirely through constructor settings.
 */
#include "KEPLabel.h"

KEPLabel::KEPLabel(QWidget* parent) : QXTextField(parent) {
    setEditable(false);
    setBordered(false);
    setSelectable(true);
    setBackgroundColor(Qt::transparent);
    setAllowsExpansionToolTips(true);
}
