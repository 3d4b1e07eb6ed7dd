/* A loadable module without an init entry point, for the host layer's errors. */
int noentry_marker(void) { return 1; }
