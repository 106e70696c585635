/*
 * Asks SystemAppearance on each call and keeps no copy here.
 */
#include "DarkAppearance.h"

#include "SystemAppearance.h"

bool isDarkAppearance() {
    return SystemAppearance::isDark();
}
