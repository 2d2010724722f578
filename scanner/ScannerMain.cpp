// morlex_scanner: examines one plug-in file in a process of its own, so that a
// plug-in that crashes or hangs takes down only this process.
#include "scanner/ScannerRun.h"

int main (int argc, char* argv[])
{
    return morlex::runScanner (morlex::commandLineArguments (argc, argv));
}
