#pragma once

// Registers the startup-items tab's scene, "Main"/"LaunchdController".
void registerLaunchdScenes();
