// Looking files and folders up without registering them.

#include "object_registry.h"
#include "operation_names.h"
#include "tolmare/object_api.h"

namespace qvsync {

namespace {

// Unlike identify in object_api.cc, this never registers: a path without an object gives an empty
// optional, and a read transaction is enough.
template <class Record>
Result<std::optional<Record>> lookUp(const char* operation, const std::string& path, ObjectType kind,
                                     Result<Record> (*load)(detail::Transaction&, const std::string&)) {
  return detail::runOperation(operation, detail::Access::read,
                              [&](detail::Transaction& tx) -> Result<std::optional<Record>> {
                                // Kept as a Result and not unwrapped at once, because two of its
                                // errors count as an ordinary empty answer here.
                                auto id = detail::registeredAt(tx, path, kind);
                                // Nothing there, or outside every project: nothing known.
                                if (!id && (id.error() == make_error_code(SyncError::not_found) ||
                                            id.error() == make_error_code(SyncError::path_in_no_project)))
                                  return std::optional<Record>();
                                // Any other error, such as a failing store, is passed on, so that
                                // it is not mistaken for an unknown path.
                                if (!id) return id.error();
                                // The lookup worked but the path has no registered object of this
                                // kind.
                                if (!id.value()) return std::optional<Record>();
                                TOLMARE_ASSIGN_OR_RETURN(auto record, load(tx, *id.value()));
                                return std::optional<Record>(std::move(record));
                              });
}

}  // namespace

// Callers must tell three outcomes apart: an error, an empty optional and a record.
Result<std::optional<FileObject>> ObjectApi::getFileObject(const std::string& path) {
  return lookUp<FileObject>(detail::op::kGetFileObject, path, ObjectType::File, &detail::loadFile);
}

Result<std::optional<FolderObject>> ObjectApi::getFolderObject(const std::string& path) {
  return lookUp<FolderObject>(detail::op::kGetFolderObject, path, ObjectType::Folder, &detail::loadFolder);
}

}  // namespace qvsync
