#pragma once
// Change notification for folders, so a cache of file contents can tell "nothing
// changed" without stat-ing each file on every use (Linux inotify).
//
//   uint64_t stamp = filewatch::Stamp(folder);   // before reading the files
//   ... stat / read the files, keep the result with `stamp` ...
//   if (filewatch::Unchanged(stamp)) { /* nothing in folder changed since */ }
//
// Unchanged() takes in every event the kernel has queued so far, so a change
// whose system call returned before it is called is always seen: a file
// written, replaced, renamed, deleted or re-permissioned in the folder, the
// folder itself moved or deleted, or any folder on its path (or on the path it
// resolves to) renamed or replaced. Any event in the folder counts, also one of
// an unrelated file; callers then check with stat as they would without this.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt::platform::filewatch {

// Watches `folder` (relative to the working directory or absolute) and the
// folders above it, and returns the stamp of "now". 0 when the folder cannot be
// watched (no inotify, watch limit reached, folder missing, a network or
// user-space file system that others can change unseen): such a stamp is
// never Unchanged, so the caller falls back to stat.
uint64_t Stamp(const std::string& folder);

// Whether nothing relevant happened since `stamp` was taken (one non-blocking
// read of the event queue).
bool Unchanged(uint64_t stamp);

// The stamp of "now" after taking in the queued events, for comparing several
// stamps against one view (0 when watching does not work).
uint64_t Current();

// One look at the event queue shared by every check this thread makes until
// EndSharedLook: Current and Unchanged then answer from that look without a
// system call. A server that opens the look after it has read a batch of
// requests keeps the guarantee above for each of them (a change made before a
// request was sent is queued before the request arrived), at one read of the
// queue per batch.
void BeginSharedLook();
void EndSharedLook();

// Watches the kernel holds for this process (tests: watches of folders that
// were moved away or deleted are given up, not kept).
size_t WatchesInPlace();

}  // namespace zolt::platform::filewatch
