#pragma once
// Passing a refusal on inside the stand-in's handlers.

#include <grpcpp/support/status.h>

// In a function (or lambda) that returns a grpc::Status:
//
//   STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kWriter, &ws));
//
// returns the status of the expression as it is when it is not OK; the
// expression is evaluated once. Failures of srvc::base::Result travel with
// QV_RETURN_IF_ERROR instead.
#define STANDIN_RETURN_IF_ERROR(...)                                             \
  do {                                                                           \
    if (::grpc::Status standin_status_ = (__VA_ARGS__); !standin_status_.ok()) { \
      return standin_status_;                                                    \
    }                                                                            \
  } while (false)
