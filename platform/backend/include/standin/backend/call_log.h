#pragma once
// CallLog: the calls the stand-in received over any transport, for tests to
// read. It keeps the most recent calls only (10000 unless set otherwise).

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standin::backend {

struct RecordedCall {
  uint64_t seq = 0;                                          // order of arrival, from 1
  std::string method;                                        // "/core.ObjectService/Update"
  std::string transport = "grpc";                            // grpc, rest, ws or account
  std::multimap<std::string, std::string> metadata;          // the client's metadata, keys in lower case
  std::shared_ptr<const google::protobuf::Message> request;  // a copy of the request
  std::string peer;                                          // the client's address as gRPC reports it
  std::string user_id;                                       // whom the token named; empty when refused
  bool finished = false;                                     // the answer below is set
  grpc::StatusCode code = grpc::StatusCode::OK;              // the status answered
  std::string message;                                       // its message

  // The first value of a metadata key, or "" when absent.
  std::string Metadata(const std::string& key) const;
  // The request as its concrete type, or nullptr when it is another one.
  template <class T>
  const T* RequestAs() const {
    return dynamic_cast<const T*>(request.get());
  }
};

class CallLog {
 public:
  // Records the arrival of a call; the returned handle finishes it.
  std::shared_ptr<RecordedCall> Begin(RecordedCall call);
  void Finish(const std::shared_ptr<RecordedCall>& call, const grpc::Status& status);

  // Copies of the calls, in arrival order; `method` empty means every method.
  std::vector<RecordedCall> Calls(const std::string& method = "") const;
  size_t Count(const std::string& method = "") const;
  // Waits until at least `count` calls of `method` have arrived.
  bool WaitFor(const std::string& method, size_t count, std::chrono::milliseconds timeout) const;
  void Clear();
  // Keeps at most `n` calls (at least 1), dropping the oldest.
  void SetCapacity(size_t n);
  // Calls dropped so far to stay within the capacity.
  uint64_t Dropped() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t next_seq_ = 1;
  std::deque<std::shared_ptr<RecordedCall>> calls_;
  size_t capacity_ = 10000;
  uint64_t dropped_ = 0;
};

}  // namespace standin::backend
