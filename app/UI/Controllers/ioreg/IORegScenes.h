#pragma once

// Registers the device-tree tab's scene ("Main"/"IORegController").
void registerIORegScenes();
