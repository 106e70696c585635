/*
 * Ties IORegViewController to the storyboard name and scene identifier it is made from.
 */
#include "IORegScenes.h"

#include "IORegViewController.h"
#include "Storyboard.h"

void registerIORegScenes() {
    Storyboard::registerScene<IORegViewController>(QStringLiteral("Main"), QStringLiteral("IORegController"));
}
