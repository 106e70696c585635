#pragma once

// Registers the scenes of the activity area with the storyboards: "Actions"/"ActionsMainController" (the
// activity page), "Actions"/"ADWController" (the detail window of a record), "Actions"/"QXKATableController"
// (the record table that the page embeds), "Actions"/"FilterViewController" and "FilterTabController" (the
// filter editor and its tabs), and the progress sheet "TOOL"/"PorgressViewController" when the app has none.
void registerActionsScenes();
