#pragma once
// Attribute filters (attr, AttributeFilterBuilder, AttributeFilter) and the
// lazy attribute search (AttributeSearch with its batches and items).

#include "attributes_api.h"
#include "tolmare/attribute_search.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace python {

struct PyAttributeFilter {
  std::shared_ptr<qvsync::FilterSpecNode> node;
};

struct PyAttributeFilterBuilder {
  std::string name;
};

struct PyAttributeSearchItem {
  std::string type, object_id, path, absolute_path, name;
  std::optional<std::string> parent_folder_id, task_list_id;
  pybind11::object attributes;
  std::vector<std::string> matched_attributes;
  std::optional<int64_t> revision, synced_at;
};

struct PyAttributeSearchBatch {
  std::string project_id, project_name, project_path;
  std::vector<PyAttributeSearchItem> items;
  int64_t max_synced_at = 0;
};

class PyAttributeSearch {
 public:
  PyAttributeSearch(std::shared_ptr<qvsync::Api> api, std::string workspaceId,
                    std::shared_ptr<qvsync::AttributeSearch> search);

  // The next batch, or None; waits without the interpreter lock, and ends
  // with KeyboardInterrupt (the search cancelled) on a Ctrl-C meanwhile.
  pybind11::object nextBatch();
  void run(const pybind11::object& callback);
  void cancel();
  const qvsync::AttributeSearch& library() const { return *attributeSearch_; }

 private:
  std::shared_ptr<qvsync::Api> api_;
  std::string workspaceId_;
  std::shared_ptr<qvsync::AttributeSearch> attributeSearch_;
  std::unordered_map<std::string, std::string> memberEmails_;
  bool membersLoaded_ = false;
  std::mutex mutex_;  // one next_batch at a time: the member map and the page

  // What one fetch gives: a page, none, or a failure's text.
  struct Fetched {
    std::optional<qvsync::AttributeSearchPage> page;
    std::optional<std::string> failure;
  };
  // The member load and the library page; runs without the interpreter lock.
  void fetch(Fetched& out);
  // fetch on a worker thread while this one (the main thread) runs Python's
  // signal handlers every 100 ms.
  void fetchWatchingSignals(Fetched& out);
};

// One library page as a Python AttributeSearchBatch (needs the lock).
pybind11::object makeSearchBatch(qvsync::AttributeSearchPage page,
                                 const std::unordered_map<std::string, std::string>& memberEmails);

std::shared_ptr<PyAttributeSearch> createSearch(AttributesApi& attributes, const pybind11::object& filter,
                                                const pybind11::object& projects, const pybind11::object& types,
                                                uint64_t batchSize, const pybind11::object& changedSince,
                                                const pybind11::object& selection, bool caseInsensitive, bool strict,
                                                const pybind11::object& workspaceId, bool skipArchived);

void bindAttributeSearch(pybind11::module_& m);

}  // namespace python
