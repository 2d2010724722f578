// morlex_webview: the rack window's web view in a process of its own (see WebViewHelperRun.h).
#include "surfaces/webview/helper/WebViewHelperRun.h"

int main (int argc, char** argv) { return morlex::runWebViewHelper (argc, argv); }
