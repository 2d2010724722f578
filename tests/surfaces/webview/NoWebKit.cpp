// Stands in for WebKitGTK where a test makes it unusable: a library of the right name that
// has none of its functions.
extern "C" __attribute__ ((visibility ("default"))) int halvardinNoWebKit() { return 0; }
