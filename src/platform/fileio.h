#pragma once
// Whole-file reads and writes with the error texts the service reports.
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

// Reads a whole file. The error text names the path and the system reason,
// e.g. "open models/x: no such file or directory".
Result<std::string> ReadFile(const std::string& path);
// Reads a whole file that must be a regular file of at most `max_bytes`. It is
// opened without blocking and checked after opening, so a FIFO, a device such
// as /dev/zero or a file swapped in after a check never stalls or floods the
// caller. `limit_hint` is appended to the size error (e.g. the setting's name).
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, const std::string& limit_hint = "");
// Replaces `path` atomically: writes `data` to a temporary file in the same
// folder (created with `mode` before umask), flushes it to disk and renames it
// over `path`. A crash leaves either the old or the new content, never a torn
// file. Inside a StagedWrites batch the rename waits for the batch's commit.
Error WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// Writes `data` to a new uniquely named file beside `path` (created with `mode`
// before umask) and renames it onto `path`: readers and concurrent writers of
// `path` see either an earlier complete file or this one, never a partial one.
// The temporary file is removed on failure. With ModeRule::kExact the mode is
// set whatever the umask (files meant for every local user), and the file never
// appears with another mode.
enum class ModeRule { kUmask, kExact };
Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode = 0644,
                  ModeRule rule = ModeRule::kUmask);
bool FileExists(const std::string& path);
// The file that holds `path`'s content as this thread sees it: inside a
// StagedWrites batch that wrote `path`, its staged temporary file (a new one
// for every write), else `path` itself. For telling whether a file was
// written in between (compare the identity of what this names).
std::string CurrentPath(const std::string& path);
// Lower-case system reason for errno, as in "no such file or directory".
std::string ErrnoText(int err);
// `what` + ": " + ErrnoText(err), coded kNotFound when the file or a folder on
// its way does not exist and kIo otherwise.
Error ErrnoError(const std::string& what, int err);
// Joins two path pieces with "/".
std::string JoinPath(const std::string& a, const std::string& b);

// Removes the temporary files that WriteFile left in `folder` for names
// starting with `prefix` when the process that wrote them no longer runs (it
// was killed between writing and renaming). Returns how many were removed.
int RemoveStaleTemporaries(const std::string& folder, const std::string& prefix);

// Finishes the batches (see StagedWrites) of a process that was killed while it
// renamed their files into place: the files still waiting under temporary names
// are renamed as the batch's journal lists them, so all files of one batch
// appear together, and the journal is removed. Handles the journals in `folder`
// whose name starts with `prefix` and whose writer no longer runs; with
// `at_start` also those carrying this process's id (an earlier process's, as no
// batch of this one has begun). Call it before RemoveStaleTemporaries, which
// would otherwise delete the files a journal still has to rename. Returns how
// many journals were finished.
int FinishInterruptedCommits(const std::string& folder, const std::string& prefix, bool at_start = false);

// Keeps every WriteFile of this thread in flushed temporary files until the
// batch commits, then renames them into place in the order of their last write
// (so the file written last, such as a model's info file, is renamed last). A
// crash before the commit leaves all previous files as they were. Before the
// first of several renames, a journal beside the last file lists them all: a
// crash among the renames is finished by FinishInterruptedCommits, so after a
// restart the files of a batch are either all old or all new. While the batch is open,
// ReadFile and FileExists on this thread see the staged contents. A batch
// opened inside another one joins it.
class StagedWrites {
 public:
  StagedWrites();
  ~StagedWrites();  // commits what is still staged
  // Renames the staged files into place; the first failure is returned, the
  // remaining files are still renamed. Then, when every file is in place, runs
  // the actions queued by AfterStagedWrites in their order.
  Error Commit();
  // Drops the batch: removes its staged files and the actions queued by
  // AfterStagedWrites, so the folders keep exactly what they held before the
  // batch began (for a training that was cancelled or failed). Nothing is
  // committed afterwards. Only the batch's owner discards; a joined batch
  // leaves it to the owner.
  void Discard();

  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;

  struct File {
    std::string path, temp;
  };

 private:
  friend Error WriteFile(const std::string&, const std::string&, mode_t);
  friend void AfterStagedWrites(std::function<void()>);
  std::vector<File> files_;
  std::vector<std::function<void()>> after_;
  bool owner_ = false;
};

// Runs `action` once this thread's batch has renamed all its files into place,
// or at once when no batch is open. For what describes the files, such as a
// registry record: it must never announce files that a crash kept from being
// renamed. Dropped (with an ERROR line) when a rename of the batch failed.
void AfterStagedWrites(std::function<void()> action);

namespace testing {
// For crash tests in a child process: the next commit with a journal ends the
// process with _exit(0) after `renames` of its renames.
void ExitDuringNextCommit(size_t renames);
}  // namespace testing

}  // namespace zolt::platform
