#pragma once
// Starting a helper program of the library (the daemon, the message relay).

#include <sys/types.h>

namespace qvsync::detail {

// Starts `path` with `argv` (null-terminated) and the caller's environment,
// in a session of its own (a Ctrl-C meant for the caller's process group
// must not reach a program that outlives or serves it), with every signal at
// its default and none blocked (the caller's ignored or blocked signals are
// not passed on), and with only three descriptors: `stdinFd` as its standard
// input (/dev/null when negative), `stdoutFd` as its standard output, and
// /dev/null as its standard error. Answers posix_spawn's error number (0 on
// success) and sets `*pid`.
int spawnHelper(const char* path, char* const argv[], int stdinFd, int stdoutFd, pid_t* pid);

}  // namespace qvsync::detail
