/*
 * Links a storyboard name and identifier to the controller class built for them.
 */
#include "NetScenes.h"

#include "Storyboard.h"
#include "VNTNetController.h"

void registerNetScenes() {
    Storyboard::registerScene<VNTNetController>(QStringLiteral("Main"), QStringLiteral("NetController"));
}
