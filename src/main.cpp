// Process entry of the desktop client.
#include "app/arguments.h"
#include "app/run.h"

int main(int argc, char** argv) { return zelt::clientMain(zelt::processArguments(argc, argv)); }
