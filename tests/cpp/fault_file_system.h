#pragma once

// Fails chosen file operations on demand, through a file system installed around the default one
// (file_system.h). A test sets a hook; the wrapper asks it before each operation of the kinds
// below, with the path the operation is made on, and an operation whose answer is an errno
// fails with that errno without being made. The same wrapper can make every flush in place.

#include <cstdint>
#include <string>

namespace quellmar {

// The kinds of file operation a hook is asked about:
//   Open      every open of a file, and the open of a directory for its flush;
//   Write     every write (write_all, pwrite_all, and the archive writes through them);
//   Sync      every flush of a file or directory, the asynchronous ones included;
//   Read      every read of an open file (the path it was opened under);
//   Truncate  every truncation;
//   Rename    every rename (the path renamed to);
//   Remove    every removal of a file.
enum class FileOp : uint8_t { Open, Write, Sync, Read, Truncate, Rename, Remove };

// Returns the errno an operation is failed with, or 0 to let it go on.
using FileFaultHook = int (*)(FileOp op, const std::string& path);

// Installs the failing file system with `hook` for the whole process; nullptr takes it away (the
// file system installed before comes back).
void set_file_fault_hook(FileFaultHook hook);

// With true, every flush that would run in the background (FileSystem::start_sync) is made in
// place before the call returns, as where the kernel refuses the asynchronous one. Installs the
// same file system as a hook does; it stays installed while either is set.
void set_synchronous_flushes(bool on);

}  // namespace quellmar
