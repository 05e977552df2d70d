#pragma once
// The export service of the local API: Export copies chosen groups, objects
// and documents of a workspace out of the backend into one message; Import
// recreates such a message in a target workspace under fresh ids, rewriting
// every reference to them, and removes what it created when a step fails.

#include "mirr/pb/frame.h"
#include "mirr/server/handler.h"

#include <map>
#include <string>

namespace mirr::server {

// Overwrites, in place, every version-4 UUID text in `bytes` that is a key
// of `ids` (exact letter case) with its value; other texts stay.
void ReplaceImportedIDs(std::string& bytes, const std::map<std::string, std::string>& ids);

class ExportServer : public Framed<pb::UnimplementedExportServiceServer> {
 public:
  grpc::Status Export(grpc::ServerContext*, const mirrend::ExportRequest*, mirrend::ExportResponse*) override;
  grpc::Status Import(grpc::ServerContext*, const mirrend::ImportRequest*, mirrend::ImportResponse*) override;
};

}  // namespace mirr::server
