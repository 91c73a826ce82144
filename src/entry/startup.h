#pragma once

namespace entry {

// Runs the service; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace entry
