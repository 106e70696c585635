/*
 * Reads text from fixed-size fields and supplies the address font.
 */
#include "DetailText.h"

#include "OCUtil.h"

#include <cstring>

std::string fieldText(const char* field, size_t size) {
    // A full field has no NUL: four bytes "abcd" with size 4 give length 4.
    const size_t length = ::strnlen(field, size);
    const std::string bounded(field, length); // NUL-terminated within its own buffer
    return OCUtil::String(bounded.c_str()).value_or(std::string());
}

QFont monospacedFont() {
    QFont font(QStringLiteral("menlo"));
    font.setPixelSize(12);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    return font;
}
