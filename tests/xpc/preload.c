/* A library that a test preloads into the app: code from outside the bundle and the system's library
 * folders, which the service must refuse. */
int tarvex_test_preloaded(void) { return 1; }
