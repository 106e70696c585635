#pragma once

// Registers the scenes of the activity area with the storyboards: "Actions"/"ADWController" (the detail
// window of a record) and "Actions"/"QXKATableController" (the record table that the activity page embeds).
void registerActionsScenes();
