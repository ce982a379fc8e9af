// Process entry of the desktop client.
#include "system/arguments.h"
#include "app/run.h"

int main(int argc, char** argv) { return zelt::clientMain(zelt::processArguments(argc, argv)); }
