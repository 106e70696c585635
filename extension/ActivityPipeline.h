#pragma once
// Plugs the activity pipeline into the service's start-up object: attaching the two record
// handlers, starting the monitor for a registered app and pausing it when the app goes.

class ActivityPipeline {
  public:
    // Sets the start-up object's hooks; call once, before the service accepts connections.
    static void install();

    static void addMon();
    // A new export (`fresh`) starts the monitor; an existing one restarts it only when it failed or
    // was paused.
    static void startMon(bool fresh);
    static void pauseMon();

    // Runs the content-filter provider while the stored filter preferences say enabled.
    static void runContentFilter();
};
