#pragma once
// /movetodeploy: puts a stored model into service. Mode 1 copies the model
// file and its info file from ./models to ./deploy; mode 2 sends them over
// SFTP to the remote root's deploy folder, mode 3 to its models folder.
#include <string>

namespace zolt::service {

// The request record, filled from the form keys algokey, mode, credsfile and
// zoltremoterootfolder.
struct Movetodeploy {
  std::string Algokey;
  long long Mode = 0;
  std::string Credsfile;
  std::string Zoltrootpath;
};

// The work after parsing (fallback recovery, BUSY, registry look-up, copy or
// transfer). When ./models holds an info file of the key from a later training
// than the registry record (a training stopped between its final renames and
// its registry write), the info file is imported first, as /algoinfo does; returns the reply text: "{Deploy:1}",
// "{Deploy:2}", "{Deploy:3}", the copy error alone (mode 1), "{Error:" + error + "}" (modes 2 and 3), or empty (no
// record for the key, any other mode).
std::string Deploymodel(const Movetodeploy& m);

}  // namespace zolt::service
