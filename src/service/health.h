#pragma once
// Whether the service as a whole can take work: the readiness probe's answer.
// Ready once start-up has finished (the listener is about to serve) and while
// the models folder can be read; not ready once shutting down has begun.
#include <string>

namespace zolt::service {

// Start-up calls this right before serving.
void MarkStarted();
// Called when the service begins to stop: readiness probes fail from then on.
void MarkStopping();
// True when ready; otherwise false with the reason in `why`.
bool ServiceReady(const std::string& models_folder, std::string& why);

}  // namespace zolt::service
