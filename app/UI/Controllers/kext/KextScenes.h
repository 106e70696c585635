#pragma once

// Registers the kernel-modules tab's scene ("Main"/"KextController").
void registerKextScenes();
