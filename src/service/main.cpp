// Start-up lives in service/startup; main only hands over the command line.
#include "service/startup.h"

int main(int argc, char** argv) { return zolt::service::Main(argc, argv); }
