#pragma once

// Registers the scenes of the storyboard "Proc": the process tab ("ProcMainController", its split view), the
// process page ("QXKProcessController"), the process table ("VNTProcTableController"), the column
// chooser ("QXKProcColumnSelectController"), and the selected process's details: their header
// ("QXKProcDetailController") over the pages ("QXKInfoTabViewController", and one scene per page, see
// QXKInfoTabViewController::pageScenes()).
void registerProcScenes();
