#pragma once
// The file-name search behind FilesystemService.Locate.

#include "srvc/base/error.h"

#include <functional>
#include <string>

namespace mirr::server {

// Walks the tree under `root` depth first, the root first, each directory's
// entries in byte order of their names; symbolic links are reported (as
// non-directories) and never followed, the root included. Every visited path
// that contains `query` goes to `emit(path, is_dir)`; a false return from
// `emit` ends the walk with that send's failure. `cancelled` is asked after
// every entry, so it should be cheap (see CancelCheck in mirr/server/handler.h). A root that cannot be examined yields
// nothing and success.
srvc::base::Status Locate(const std::string& root, const std::string& query,
                          const std::function<bool(const std::string&, bool)>& emit,
                          const std::function<bool()>& cancelled);

}  // namespace mirr::server
