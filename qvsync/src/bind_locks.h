#pragma once
// Locks on files and folders, and commit trailers of projects.

#include <pybind11/pybind11.h>

namespace python {

// Step 23: the class `Lock` and `get_locks`.
void bindLocks(pybind11::module_& m);
// Step 24: `LinkedIssue`, `CommitTrailerProps`, `CommitTrailer` and the
// commit trailer functions.
void bindCommitTrailers(pybind11::module_& m);

}  // namespace python
