#pragma once

// Registers the network tab's scene, "Main"/"NetController".
void registerNetScenes();
