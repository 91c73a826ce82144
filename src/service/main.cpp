// Start-up lives in entry/startup; main only hands over the command line.
#include "service/startup.h"

int main(int argc, char** argv) { return entry::Main(argc, argv); }
