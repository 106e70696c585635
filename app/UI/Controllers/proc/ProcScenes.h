#pragma once

// Registers the scenes of the storyboard "Proc": the process tab ("ProcMainController", its split view), the
// process page ("QXKProcessController"), the process table ("VNTProcTableController") and the column
// chooser ("QXKProcColumnSelectController").
void registerProcScenes();
