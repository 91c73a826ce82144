#pragma once
// Whole-file reads and writes with the error texts the service reports.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

// Reads a whole file of the service's own (at most 1 GiB). The error text names
// the path and the system reason, e.g. "open models/x: no such file or
// directory". Bounded like every read: a FIFO, device or directory is refused
// at once, never waited on or read without end.
Result<std::string> ReadFile(const std::string& path);
// Reads a whole file that must be a regular file of at most `max_bytes`. It is
// opened without blocking and checked after opening (so after symbolic links
// are resolved), so a FIFO, a device such as /dev/zero or a file swapped in
// after a check never stalls or floods the caller; the read itself ends at the
// read deadline. `limit_hint` is appended to the size error (e.g. the setting's name).
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, const std::string& limit_hint = "");

// What a file named by a caller holds; each kind has its own size limit.
enum class FileKind {
  kSettings,     // settings files (default 1 MiB)
  kData,         // data files: training CSVs, topic files, model files (default 256 MiB)
  kCredentials,  // credentials files (default 64 KiB)
};
// The one reader for files a request names: ReadRegularFile with the kind's
// limit, whose error text names the setting that raises it.
Result<std::string> ReadCallerFile(const std::string& path, FileKind kind);
// Start-up sets the limits (bytes > 0) and the deadline of one whole read.
void SetReadLimit(FileKind kind, size_t bytes);
size_t ReadLimit(FileKind kind);
void SetReadDeadline(std::chrono::milliseconds deadline);

// The folders requests may name files and folders in (setting
// ZOLT_DATA_ROOTS); none set: anywhere. Start-up sets them once; the request
// form checks every key that names a path (platform/form), so handlers and the
// readers behind them never see one outside.
void SetDataRoots(const std::vector<std::string>& roots);
std::vector<std::string> DataRoots();
// No error when no roots are set or `path` (backslashes read as "/", relative
// to the working folder) lies inside one of them once "..", "." and symbolic
// links of its existing part are resolved; otherwise an InvalidInput error
// naming the path and the setting.
Error CheckDataRoots(const std::string& path);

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
// With `at_start` (no write of this process has begun) also those carrying
// this process's id: a restarted service often gets its old process id again.
int RemoveStaleTemporaries(const std::string& folder, const std::string& prefix, bool at_start = false);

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
//
// All or nothing: once any WriteFile of the batch has failed (even one whose
// caller dropped the error), or the batch was discarded, the commit renames
// nothing, removes every staged file, skips the queued actions and returns the
// first failure, whose text names the file and the system's reason.
class StagedWrites {
 public:
  StagedWrites();
  ~StagedWrites();  // commits what is still staged (discards it after a failure)
  // Renames the staged files into place when no write of the batch failed;
  // otherwise discards them and returns the first write error. A failed rename
  // is returned too (the remaining files are still renamed). When every file is
  // in place, runs the actions queued by AfterStagedWrites in their order.
  Error Commit();
  // Removes every staged file and drops the queued actions: nothing of the
  // batch ever appears. `why` is what a later Commit returns (the batch stays
  // failed, so writes after the discard are discarded too). For a driver that
  // failed or a training that was cancelled.
  void Discard(Error why);
  // The first write failure of the batch, or the discard reason; none while
  // every write succeeded.
  const Error& Failure() const { return failure_; }

  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;

  struct File {
    std::string path, temp;
  };

 private:
  friend Error WriteFile(const std::string&, const std::string&, mode_t);
  friend void AfterStagedWrites(std::function<void()>);
  friend void DiscardStagedWrites(Error);
  void RemoveStaged();
  std::vector<File> files_;
  std::vector<std::function<void()>> after_;
  Error failure_;
  bool owner_ = false;
};

// Runs `action` once this thread's batch has renamed all its files into place,
// or at once when no batch is open. For what describes the files, such as a
// registry record: it must never announce files that a crash kept from being
// renamed. Dropped when the batch fails or a rename of it failed.
void AfterStagedWrites(std::function<void()> action);

// Discards the batch open on this thread (StagedWrites::Discard), for code
// that does not hold the batch, such as a cancelled training's driver. Does
// nothing when no batch is open.
void DiscardStagedWrites(Error why);

namespace testing {
// For crash tests in a child process: the next commit with a journal ends the
// process with _exit(0) after `renames` of its renames.
void ExitDuringNextCommit(size_t renames);
// For failure tests: the next WriteFile or ReplaceFile of `path` fails with
// the system error `err` (e.g. ENOSPC), as if writing the data had failed.
void FailNextWriteOf(const std::string& path, int err);
// The same for the `n`-th write from now on (1: the next one), whatever its path.
void FailWriteNumber(size_t n, int err);
// The path of the write that failed by one of the two above; "" while none did.
std::string InjectedFailurePath();
}  // namespace testing

}  // namespace zolt::platform
