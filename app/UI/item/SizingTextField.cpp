#include "SizingTextField.h"

#include "QXTextField.h"

QXTextField& sizingTextField() {
    static QXTextField* field = new QXTextField(); // kept for the run
    return *field;
}
