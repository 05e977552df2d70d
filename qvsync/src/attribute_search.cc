/*
 * Lets Python build attribute filters and run searches over them page by page. A builder turns
 * each condition into a leaf, the operators join leaves into a tree, and createSearch checks the
 * arguments, resolves the projects and hands the tree to a library search. Pages come through
 * nextBatch, which fetches into plain C++ data without the interpreter lock and makes Python
 * objects only once it holds the lock again. The workspace's members are loaded once, before the
 * first page, so that values can be given with e-mails. One thread drives a search, while cancel
 * may come from another.
 */
#include "attribute_search.h"

#include "interpreter_lock.h"
#include "library_calls.h"
#include "sync_exception.h"
#include "text_arguments.h"
#include "tolmare/members_api.h"
#include "tolmare/projects_api.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

namespace py = pybind11;

namespace python {

using qvsync::SyncException;

namespace {

// ---- filters ----

qvsync::FilterSpecLeaf emptyLeaf() { return {}; }

// The shared last step of the builder methods: the caller fills in the operand fields, and the
// name and operation are added here. Both op and leaf are taken by value, since a bound method
// keeps its op for later calls.
PyAttributeFilter makeLeafFilter(const PyAttributeFilterBuilder& builder, qvsync::FilterOperationType op,
                                 qvsync::FilterSpecLeaf leaf) {
  leaf.attributeName = builder.name;
  leaf.operation = std::move(op);
  return {qvsync::makeLeafSpec(std::move(leaf))};
}

// Clamps before the cast, because casting a double outside the range of uint64_t is undefined in
// C++. NaN and negative values, such as a date before 1970, become 0, infinity becomes the largest
// value, and 12.9 becomes 12.
uint64_t toUnsignedSeconds(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return 0;
  // The limit is 2^64 itself. The largest uint64_t is one less, which a double cannot hold
  // exactly, so comparing with that would round up to this same number.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

// For a datetime without a time zone, Python's timestamp() assumes local time, so the same naive
// date gives different seconds on machines in different zones.
double callTimestamp(const py::handle& value) { return callPython(value.attr("timestamp")).cast<double>(); }

// A Python bool is a subclass of int and passes this test too, so callers must sort out bools
// first.
bool isNumber(const py::handle& value) { return py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value); }

// The order of the checks matters: True would otherwise pass as the number 1. Next comes anything
// with a timestamp attribute, then plain numbers, and a str such as "2024-05-01" ends in the
// ValueError. The parameter's name goes into the message.
uint64_t toUnixSeconds(const py::handle& value, const std::string& parameter) {
  const std::string message = parameter + " must be a datetime.datetime or a unix timestamp";
  if (PyBool_Check(value.ptr())) throw py::value_error(message);
  if (py::hasattr(value, "timestamp")) return toUnsignedSeconds(callTimestamp(value));
  if (isNumber(value)) return toUnsignedSeconds(value.cast<double>());
  throw py::value_error(message);
}

// The Python type of the value alone picks the field to fill, as the attribute's type is not known
// while a filter is built. The bool test comes first because a bool is also an int. A number is
// stored as a date: equals(5) sets dateValue to 5 and leaves ratingValue alone.
void toEqualsValue(const py::handle& value, qvsync::FilterSpecLeaf& leaf) {
  if (PyBool_Check(value.ptr()))
    leaf.boolValue = value.cast<bool>();
  else if (py::hasattr(value, "timestamp"))
    leaf.dateValue = toUnsignedSeconds(callTimestamp(value));
  else if (py::isinstance<py::str>(value))
    leaf.textValue = value.cast<std::string>();
  else if (isNumber(value))
    leaf.dateValue = toUnsignedSeconds(value.cast<double>());
  else
    throw py::value_error("value must be a str, a bool, an int, or a datetime.datetime");
}

// A str as a one-entry list, or a list or tuple of str; ValueError naming
// `parameter` otherwise.
std::vector<std::string> stringList(const py::handle& value, const std::string& parameter) {
  const std::string message = parameter + " must be a str or a list of str";
  if (py::isinstance<py::str>(value)) return {value.cast<std::string>()};
  // A set, a dict or a generator is refused here, as is None.
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) throw py::value_error(message);
  // An empty list or tuple comes back as an empty vector without an error; each caller decides
  // what that means and refuses it with a message of its own.
  std::vector<std::string> out;
  for (auto item : value) {
    if (!py::isinstance<py::str>(item)) throw py::value_error(message);
    out.push_back(item.cast<std::string>());
  }
  return out;
}

void toValuesAndScope(const py::handle& values, const std::string& scope, qvsync::FilterSpecLeaf& leaf) {
  leaf.values = stringList(values, "values");
  // This check must stay ahead of front(), which is undefined on an empty vector.
  if (leaf.values.empty()) throw py::value_error("values must not be empty");
  // The first value is kept as text as well, for attributes that compare with a single text. For
  // ["Review", "Done"], values holds both and textValue is "Review".
  leaf.textValue = leaf.values.front();
  if (scope == "at_least_one")
    leaf.scope = qvsync::FilterScopeType::atLeastOne();
  else if (scope == "all")
    leaf.scope = qvsync::FilterScopeType::all();
  else
    throw py::value_error("scope must be \"all\" or \"at_least_one\", got \"" + scope + "\"");
}

// The filter `object` holds: None is the reference-cast RuntimeError, any
// other type a TypeError (never NotImplemented).
const PyAttributeFilter& filterOf(const py::object& object) {
  if (object.is_none()) throw std::runtime_error("");
  if (!py::isinstance<PyAttributeFilter>(object))
    throw py::type_error("incompatible argument: expected qvsync.AttributeFilter, got " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  // The reference points into the Python object, so it is good only as long as the caller keeps
  // that object alive.
  return object.cast<const PyAttributeFilter&>();
}

}  // namespace

// ---- results ----

py::object makeSearchBatch(qvsync::AttributeSearchPage page,
                           const std::unordered_map<std::string, std::string>& memberEmails) {
  // Must run with the interpreter lock held, since it creates Python objects and may issue
  // warnings. One ValueContext serves the whole page: the e-mails stay the same, and only the
  // parent folder changes from match to match.
  PyAttributeSearchBatch batch;
  batch.project_id = std::move(page.projectId);
  batch.project_name = std::move(page.projectName);
  batch.project_path = std::move(page.projectPath);
  batch.max_synced_at = page.newestSyncedAt;
  ValueContext context;
  context.emailByUserId = memberEmails;
  for (auto& match : page.matches) {
    PyAttributeSearchItem item;
    item.type = match.type;
    item.object_id = match.objectId;
    item.path = match.path;
    item.absolute_path = match.absolutePath;
    item.name = match.name;
    item.parent_folder_id = match.parentFolderId;
    item.task_list_id = match.taskListId;
    item.matched_attributes = match.matchedAttributes;
    item.revision = match.revision;
    item.synced_at = match.syncedAt;
    py::dict attributes;
    // The context is reused, so it is cleared for each match. Otherwise a task, or a match without
    // an absolute path, would have its values converted against the folder of the match before it.
    context.parentFolderPath = std::nullopt;
    if (match.type != "task" && !match.absolutePath.empty())
      context.parentFolderPath = parentFolderPath(match.absolutePath);
    for (const auto& [name, value] : match.valuesByName) {
      auto field = page.fieldsByName.find(name);
      // Without the field there is no type to convert the value by, so the value is left out.
      if (field == page.fieldsByName.end()) continue;
      if (!isUtf8(name)) {
        // Named by another client or an older version: left out, said once per value.
        const std::string text = "qvsync: the attribute name " + std::string(py::repr(pathText(name))) +
                                 " is not UTF-8 text; its value is left out";
        // A non-zero result means that Python's warning filters turned the warning into an
        // exception, which is now pending. It has to be thrown on, as going on with an exception
        // pending would make later Python calls misbehave.
        if (warnPython(PyExc_RuntimeWarning, text.c_str()) != 0) throw py::error_already_set();
        continue;
      }
      // py::str decodes strictly as UTF-8 and would raise on other bytes, losing the whole page;
      // the check above keeps such names away from here.
      attributes[py::str(name)] = toPythonAttributeValue(value, field->second, context);
    }
    item.attributes = std::move(attributes);
    batch.items.push_back(std::move(item));
  }
  return py::cast(std::move(batch));
}

// Only stores its parts. Neither the member list nor a page is asked for until the first fetch.
PyAttributeSearch::PyAttributeSearch(std::shared_ptr<qvsync::Api> api, std::string workspaceId,
                                     std::shared_ptr<qvsync::AttributeSearch> search)
    : api_(std::move(api)), workspaceId_(std::move(workspaceId)), attributeSearch_(std::move(search)) {}

namespace {

// How long a thread waiting for a page goes without letting Python run its
// signal handlers.
constexpr auto kSignalCheck = std::chrono::milliseconds(100);

}  // namespace

// Reports through `out` instead of raising a Python error, because it runs without the interpreter
// lock and perhaps on a worker thread. It sets either the failure text or the page, and leaves
// both unset when the search has no more to give.
void PyAttributeSearch::fetch(Fetched& out) {
  // Held for the whole fetch, so two callers take turns, and the member list is loaded by one of
  // them only.
  std::lock_guard lock(mutex_);
  if (!membersLoaded_) {
    auto members = qvsync::WorkspacesApi(api_).listMembers(workspaceId_);
    if (!members) {
      // membersLoaded_ stays false on this path, so the next call asks for the members again. No
      // page has been taken from the search yet, so none is lost.
      out.failure = libraryFailure(members.error(), "Could not get workspace members").what();
      return;
    }
    for (const auto& m : members.value()) memberEmails_[m.id] = m.email;
    membersLoaded_ = true;
  }
  // There are three outcomes: an error, a page, or a success that holds nothing. The last leaves
  // `out` untouched, which nextBatch turns into None.
  auto next = attributeSearch_->nextBatch();
  if (!next) {
    auto detail = attributeSearch_->errorDetail();
    out.failure = libraryFailure(next.error(), detail.empty() ? nullptr : detail.c_str()).what();
  } else if (next.value()) {
    out.page = std::move(*next.value());
  }
}

void PyAttributeSearch::fetchWatchingSignals(Fetched& fetched) {
  // The page is fetched on a thread of its own while this one waits without
  // the interpreter lock, taking it back every kSignalCheck to let Python run
  // its signal handlers: a Ctrl-C (KeyboardInterrupt), or whatever else a
  // handler raises, cancels the search, which stops its query at once, and
  // is raised here when the fetch has ended. The worker touches no Python
  // object.
  std::future<void> task = withoutInterpreterLock(
      [this, &fetched] { return std::async(std::launch::async, [this, &fetched] { fetch(fetched); }); });
  std::optional<py::error_already_set> raised;
  while (!withoutInterpreterLock([&] { return task.wait_for(kSignalCheck) == std::future_status::ready; })) {
    // A handler that returns normally gives 0 here and the wait goes on; a non-zero result means
    // that a handler raised and its exception is pending.
    if (PyErr_CheckSignals() != 0) {
      raised.emplace();  // takes the pending exception
      attributeSearch_->cancel();
      break;
    }
  }
  // The worker writes into `fetched` and uses this object by reference, so the function may not
  // leave before it has ended, even after a cancel. The lock is given up again so that other
  // Python threads can run in the meantime.
  withoutInterpreterLock([&] { task.wait(); });
  // This comes before the throw below, so if both the worker and a signal handler raised, the
  // worker's exception is the one the caller sees.
  task.get();  // an exception of the worker (out of memory) comes out here
  if (raised) throw std::move(*raised);
}

py::object PyAttributeSearch::nextBatch() {
  Fetched fetched;
  // Signal handlers run on the main thread only; another thread simply
  // waits for its page.
  if (isMainThread())
    fetchWatchingSignals(fetched);
  else
    withoutInterpreterLock([&] { fetch(fetched); });
  // The failure crossed over as text and becomes a Python exception only here, where the
  // interpreter lock is held again.
  if (fetched.failure) throw SyncException(*fetched.failure);
  if (!fetched.page) return py::none();
  // The e-mails are read without mutex_. That works because fetch fills the map before it sets
  // membersLoaded_ and does not change it afterwards, and a page exists only after that step.
  return makeSearchBatch(std::move(*fetched.page), memberEmails_);
}

// Drives nextBatch and the callback in turn on the calling thread. An exception from either one
// cancels the search before it is passed on, so no query stays behind when, say, the callback
// raises on the second batch.
void PyAttributeSearch::run(const py::object& callback) {
  if (!PyCallable_Check(callback.ptr())) throw py::value_error("callback must be callable");
  try {
    while (true) {
      auto batch = nextBatch();
      if (batch.is_none()) return;
      auto result = callPython(callback, py::make_tuple(batch));
      // Compares with the False object itself: None, 0 or an empty list do not stop the run, so a
      // callback without a return statement sees all batches. Unlike the exception path below,
      // this return does not cancel the search.
      if (result.ptr() == Py_False) return;
    }
  } catch (...) {
    cancel();  // takes the interpreter lock back only from a thread that held it
    throw;
  }
}

// Must not take mutex_: fetch holds it while it waits for a page, so a cancel that locked it would
// wait for the very page it is meant to stop.
void PyAttributeSearch::cancel() {
  withoutInterpreterLock([this] { attributeSearch_->cancel(); });
}

// Checks the arguments in order, so a wrong `types` is noticed only after the projects have been
// resolved. Malformed arguments mostly raise ValueError, while a missing workspace or a project
// that cannot be resolved raises SyncException. The only request made here is the project listing,
// and only when `projects` contains texts.
std::shared_ptr<PyAttributeSearch> createSearch(AttributesApi& attributes, const py::object& filterObject,
                                                const py::object& projects, const py::object& types, uint64_t batchSize,
                                                const py::object& changedSince, const py::object& selection,
                                                bool caseInsensitive, bool strict, const py::object& workspaceId,
                                                bool skipArchived) {
  const auto& filter = filterOf(filterObject);
  if (!filter.node) throw py::value_error("filter must be built with qvsync.attr(...)");
  if (batchSize == 0) throw py::value_error("batch_size must be greater than 0");
  std::string workspace = attributes.workspaceId();
  // A given workspace_id replaces the one of the API even when it is an empty string, which then
  // ends in the SyncException below.
  if (!workspaceId.is_none()) {
    if (!py::isinstance<py::str>(workspaceId)) throw py::value_error("workspace_id must be a str or None");
    workspace = workspaceId.cast<std::string>();
  }
  if (workspace.empty()) throw SyncException("No workspace is set on the API. Pass workspace_id explicitly");

  qvsync::AttributeSearchOptions options;
  options.batchSize = batchSize;
  options.caseInsensitive = caseInsensitive;
  options.strict = strict;
  options.skipArchived = skipArchived;
  // Keeps the caller's order and drops repeats, so a project given both as an object and by name
  // is searched once. emplace keeps the first root: Project objects are added while the list is
  // read and texts are resolved later, so the path of an object wins over the listed folder.
  auto addProject = [&](const qvsync::ProjectObject& p) {
    if (std::find(options.projectIds.begin(), options.projectIds.end(), p.id) == options.projectIds.end())
      options.projectIds.push_back(p.id);
    if (p.path && !p.path->empty()) options.projectRoots.emplace(p.id, *p.path);
  };
  if (!projects.is_none()) {
    const char* message = "projects must be a list of project ids, project names, Project objects, or None";
    if (!py::isinstance<py::list>(projects) && !py::isinstance<py::tuple>(projects)) throw py::value_error(message);
    std::vector<std::string> texts;
    for (auto entry : projects) {
      if (py::isinstance<qvsync::ProjectObject>(entry))
        addProject(entry.cast<const qvsync::ProjectObject&>());
      else if (py::isinstance<py::str>(entry))
        texts.push_back(entry.cast<std::string>());
      else
        throw py::value_error(message);
    }
    // One listing serves all the texts, and a list of Project objects alone needs none. The api is
    // captured before withoutInterpreterLock is entered, that is, while the lock is still held.
    if (!texts.empty()) {
      auto listed = withoutInterpreterLock(
          [&, api = attributes.api()] { return qvsync::ProjectsApi(api).listProjects(workspace, false); });
      if (!listed) throw SyncException("Could not list projects: " + listed.error().message());
      const auto& all = listed.value();
      for (const auto& text : texts) {
        // An id match comes before any name match: a text that is one project's id picks that
        // project even if another one bears it as its name.
        auto byId = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.id == text; });
        if (byId != all.end()) {
          addProject(*byId);
          continue;
        }
        // All matches are collected, not just the first, so that two projects of one name lead to
        // an error instead of a search in whichever was listed first. The pointers lead into
        // `listed`, which outlives them.
        std::vector<const qvsync::ProjectObject*> byName;
        for (const auto& p : all)
          if (p.name == text) byName.push_back(&p);
        if (byName.empty())
          throw SyncException("No project with the id or name '" + text + "' exists in this workspace");
        if (byName.size() > 1)
          throw SyncException("'" + text + "' matches " + std::to_string(byName.size()) +
                              " projects. Pass the project id instead");
        addProject(*byName.front());
      }
    }
    // None also leaves projectIds empty, and that stands for every project. An empty list
    // therefore has to be refused here, or it would widen the search instead of narrowing it.
    if (options.projectIds.empty())
      throw py::value_error("projects must not be an empty list; pass None to search every project");
  }
  if (!types.is_none()) {
    auto list = stringList(types, "types");
    if (list.empty()) throw py::value_error("types must not be empty");
    // Clears all three flags before the loop turns on the ones named, so ["task"] leaves files and
    // folders out, and a repeated entry does no harm. Without `types`, the defaults of the options
    // stay.
    options.includeFiles = options.includeFolders = options.includeTasks = false;
    for (const auto& entry : list) {
      if (entry == "file")
        options.includeFiles = true;
      else if (entry == "folder")
        options.includeFolders = true;
      else if (entry == "task")
        options.includeTasks = true;
      else
        throw py::value_error("types may only contain \"file\", \"folder\" or \"task\", got \"" + entry + "\"");
    }
  }
  if (!changedSince.is_none()) {
    // The bool test is needed because True is also an int in Python and would pass as a watermark
    // of 1.
    if (PyBool_Check(changedSince.ptr()) || !py::isinstance<py::int_>(changedSince))
      throw py::value_error("changed_since must be an int or None");
    options.changedSince = changedSince.cast<int64_t>();
  }
  if (!selection.is_none()) {
    // A lone str is not read as a one-entry list here, unlike for `types`. "all" is the one text
    // accepted, and a single attribute has to be given as ["Status"].
    if (py::isinstance<py::str>(selection)) {
      if (selection.cast<std::string>() != "all")
        throw py::value_error("attributes must be \"all\", a list of attribute names, or None");
      options.attributeSelection = qvsync::AttributeSelection::AllAttributes;
    } else {
      auto names = stringList(selection, "attributes");
      if (names.empty()) throw py::value_error("attributes must not be an empty list");
      options.attributeSelection = qvsync::AttributeSelection::ListedAttributes;
      options.attributeNames = std::move(names);
    }
  }
  // The same workspace goes to the search and to its wrapper, which loads the members from it;
  // with two different ones, the member ids in the results could miss their e-mails.
  auto search = std::make_shared<qvsync::AttributeSearch>(attributes.api(), workspace, filter.node, std::move(options));
  return std::make_shared<PyAttributeSearch>(attributes.api(), workspace, std::move(search));
}

// The small lambdas below each register a family of methods that differ in name, operation and doc
// string. Classes are registered before the methods that return them, because pybind11 writes
// signatures into the doc strings at once and would show the raw C++ name of an unknown type.
void bindAttributeSearch(py::module_& m) {
  py::class_<PyAttributeFilter>(m, "AttributeFilter",
                                "A single attribute condition, or a tree of them. Build one with "
                                ":func:`~qvsync.attr`; combine filters with ``&`` (both hold) and ``|`` "
                                "(either holds).")
      .def("__and__",
           [](const PyAttributeFilter& self, const py::object& other) {
             // In Python, & binds tighter than |, so a | b & c means a | (b & c). The keyword
             // `and` does not come here at all: `a and b` just gives b, without the first
             // condition.
             return PyAttributeFilter{qvsync::makeAndSpec({self.node, filterOf(other).node})};
           })
      .def("__or__",
           [](const PyAttributeFilter& self, const py::object& other) {
             return PyAttributeFilter{qvsync::makeOrSpec({self.node, filterOf(other).node})};
           })
      .def("__repr__", [](const PyAttributeFilter&) { return "qvsync.AttributeFilter()"; });

  py::class_<PyAttributeFilterBuilder> builder(
      m, "AttributeFilterBuilder",
      "Builds one :class:`~qvsync.AttributeFilter` condition for a named attribute. The name is resolved "
      "per project when the search runs.");
  using Op = qvsync::FilterOperationType;
  builder.def_property_readonly("name", [](const PyAttributeFilterBuilder& b) { return b.name; });
  // The inner lambda lives on in the Python class after this function has returned, so it holds op
  // by value. The outer one is used only during the registration and may capture by reference.
  auto listMethod = [&](const char* name, Op op, const char* doc) {
    builder.def(
        name,
        [op](const PyAttributeFilterBuilder& b, const py::object& values, const std::string& scope) {
          auto leaf = emptyLeaf();
          toValuesAndScope(values, scope, leaf);
          return makeLeafFilter(b, op, std::move(leaf));
        },
        py::arg("values"), py::arg("scope") = "at_least_one", doc);
  };
  listMethod("contains", Op::contains(),
             "Matches tag, member, text and hyperlink attributes that contain the given value.\n\nArgs:\n"
             "    values (str | list[str]): A tag name, a member name or email, or search text. A list is matched "
             "against tag and member attributes; text and hyperlink attributes use only the first value.\n"
             "    scope (str): \"at_least_one\" (the default) or \"all\"; matters only for multiple choice tag and "
             "member attributes.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`\n\nExample:\n"
             "    >>> qvsync.attr(\"Status\").contains(\"Review\")");
  listMethod("not_contains", Op::notContains(),
             "The inverse of :meth:`contains`. Also matches objects that have no value at all.\n\nArgs:\n"
             "    values (str | list[str]): A tag name, a member name or email, or search text.\n"
             "    scope (str): \"at_least_one\" (the default) or \"all\".\n\nReturns:\n"
             "    :class:`~qvsync.AttributeFilter`");
  auto equalsMethod = [&](const char* name, Op op, const char* doc) {
    builder.def(
        name,
        [op](const PyAttributeFilterBuilder& b, const py::object& value) {
          auto leaf = emptyLeaf();
          // Filled before makeLeafFilter is called, so a value of the wrong type raises while the
          // filter is being built and not later in the search.
          toEqualsValue(value, leaf);
          return makeLeafFilter(b, op, std::move(leaf));
        },
        py::arg("value"), doc);
  };
  equalsMethod("equals", Op::equals(),
               "Matches text, hyperlink, checkbox and date attributes whose value\nequals the given one.\n\nArgs:\n"
               "    value (str | bool | int | datetime.datetime): The value to compare against. Dates are compared "
               "by day, not by second.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`\n\nExample:\n"
               "    >>> qvsync.attr(\"Approved\").equals(True)");
  equalsMethod("not_equals", Op::doesNotEqual(),
               "The inverse of :meth:`equals`.\n\nArgs:\n    value (str | bool | int | datetime.datetime): The value "
               "to compare against.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`");
  // For operations that need no operand: the leaf carries just the attribute's name and the
  // operation.
  auto plainMethod = [&](const char* name, Op op, const char* doc) {
    builder.def(
        name, [op](const PyAttributeFilterBuilder& b) { return makeLeafFilter(b, op, emptyLeaf()); }, doc);
  };
  plainMethod("is_empty", Op::isEmpty(),
              "Matches text and hyperlink attributes that have no value.\n\nReturns:\n    "
              ":class:`~qvsync.AttributeFilter`");
  plainMethod("is_not_empty", Op::isNotEmpty(),
              "Matches text and hyperlink attributes that have any value.\n\nReturns:\n    "
              ":class:`~qvsync.AttributeFilter`");
  builder.def(
      "matches_regex",
      [](const PyAttributeFilterBuilder& b, const std::string& pattern) {
        // A pattern that is too long is turned away while the filter is built. The pattern is not
        // compiled here, so a syntax error in it shows up only when the search runs.
        if (qvsync::characterCount(pattern) > qvsync::kMaxRegexCharacters)
          throw py::value_error("pattern has more than " + std::to_string(qvsync::kMaxRegexCharacters) +
                                " characters, the most a regular expression may have");
        auto leaf = emptyLeaf();
        leaf.textValue = pattern;
        return makeLeafFilter(b, Op::equalsRegex(), std::move(leaf));
      },
      py::arg("pattern"),
      "Matches text, hyperlink, tag and member attributes against a case-insensitive\nregular expression in RE2 "
      "syntax (found anywhere in the value; no backreferences or lookaround; case folded by Unicode's rules).\n\n"
      "Args:\n"
      "    pattern (str): Matched against the value of text and hyperlink attributes, against the tag names of "
      "tag attributes (at least one matching tag; no scope), and against each member's email, full name and "
      "nickname for member attributes. An invalid pattern raises when used on a tag or member attribute and "
      "matches nothing on a text or hyperlink attribute. A pattern of more than 1000 characters raises "
      "ValueError.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`\n\n"
      "Example:\n    >>> qvsync.attr(\"Notes\").matches_regex(\"^final\")");
  auto ratingMethod = [&](const char* name, Op op, const char* doc) {
    builder.def(
        name,
        [op](const PyAttributeFilterBuilder& b, int32_t value) {
          auto leaf = emptyLeaf();
          // pybind11 has already refused a float or an int beyond 32 bits with a TypeError, so the
          // value needs no conversion of its own.
          leaf.ratingValue = value;
          return makeLeafFilter(b, op, std::move(leaf));
        },
        py::arg("value"), doc);
  };
  ratingMethod("min", Op::min(),
               "Matches rating attributes with at least this many stars.\n\nArgs:\n    value (int): The lowest "
               "rating that still matches.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`");
  ratingMethod("max", Op::max(),
               "Matches rating attributes with at most this many stars.\n\nArgs:\n    value (int): The highest "
               "rating that still matches.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`");
  auto dateMethod = [&](const char* name, Op op, const char* doc) {
    builder.def(
        name,
        [op](const PyAttributeFilterBuilder& b, const py::object& date) {
          auto leaf = emptyLeaf();
          leaf.dateValue = toUnixSeconds(date, "date");
          return makeLeafFilter(b, op, std::move(leaf));
        },
        py::arg("date"), doc);
  };
  dateMethod("before", Op::before(),
             "Matches date attributes set before the given date.\n\nArgs:\n    date (datetime.datetime | int): The "
             "date, or a unix timestamp.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`");
  dateMethod("after", Op::after(),
             "Matches date attributes set after the given date.\n\nArgs:\n    date (datetime.datetime | int): The "
             "date, or a unix timestamp.\n\nReturns:\n    :class:`~qvsync.AttributeFilter`");
  builder.def(
      "between",
      [](const PyAttributeFilterBuilder& b, const py::object& start, const py::object& end) {
        auto leaf = emptyLeaf();
        // Each bound passes its own name, so the error tells the caller which of the two was
        // wrong.
        leaf.dateValue = toUnixSeconds(start, "start");
        leaf.dateEnd = toUnixSeconds(end, "end");
        return makeLeafFilter(b, Op::between(), std::move(leaf));
      },
      py::arg("start"), py::arg("end"),
      "Matches date attributes inside the closed interval.\n\nArgs:\n    start (datetime.datetime | int): The lower "
      "bound, inclusive.\n    end (datetime.datetime | int): The upper bound, inclusive.\n\nReturns:\n"
      "    :class:`~qvsync.AttributeFilter`");
  // These leaves hold no date, only the operation. A filter for "today" is therefore not tied to
  // the day on which it was built.
  const std::pair<const char*, std::pair<Op, const char*>> relative[] = {
      {"today", {Op::today(), "Matches date attributes set to today."}},
      {"this_week", {Op::thisWeek(), "Matches date attributes set to a day in the current week."}},
      {"this_month", {Op::thisMonth(), "Matches date attributes set to a day in the current month."}},
      {"yesterday", {Op::yesterday(), "Matches date attributes set to yesterday."}},
      {"last_week", {Op::lastWeek(), "Matches date attributes set to a day in the previous week."}},
      {"last_month", {Op::lastMonth(), "Matches date attributes set to a day in the previous month."}},
      {"tomorrow", {Op::tomorrow(), "Matches date attributes set to tomorrow."}},
      {"next_week", {Op::nextWeek(), "Matches date attributes set to a day in the next week."}},
      {"next_month", {Op::nextMonth(), "Matches date attributes set to a day in the next month."}},
  };
  for (const auto& [name, entry] : relative) {
    // pybind11 copies the doc string when the method is registered, so this local string may end
    // with the loop pass.
    const std::string doc = std::string(entry.second) + "\n\nReturns:\n    :class:`~qvsync.AttributeFilter`";
    builder.def(
        name, [op = entry.first](const PyAttributeFilterBuilder& b) { return makeLeafFilter(b, op, emptyLeaf()); },
        doc.c_str());
  }
  builder.def("__repr__",
              [](const PyAttributeFilterBuilder& b) { return "qvsync.AttributeFilterBuilder(name='" + b.name + "')"; });

  // Paths and names are read through pathText because def_readonly would decode them as strict
  // UTF-8 and raise on other bytes. Ids and the type use def_readonly directly.
  py::class_<PyAttributeSearchItem>(
      m, "AttributeSearchItem",
      "One object matched by an attribute search (qvsync).\n\n"
      "type (str): \"file\", \"folder\" or \"task\". object_id (str): the object's unique id. path (str): relative "
      "to the project root with forward slashes; for a task the folder that owns its task list. absolute_path "
      "(str): below the project's root, the one the caller gave (a Project object with a path) or else the "
      "project's folder on this machine; empty when it has none. Paths and names that are not UTF-8 come in "
      "surrogateescape form, as os.listdir gives them. name (str). parent_folder_id (Optional[str]). task_list_id "
      "(Optional[str]): tasks only. attributes (dict): attribute name to value, typed like "
      "api.attributes.get_attribute_value; which attributes appear follows the search's `attributes` argument. "
      "matched_attributes (list[str]): the attributes the filter matched on. revision (Optional[int]): moves only "
      "when an attribute changes. synced_at (Optional[int]): newest watermark among the cells the search "
      "queried, or None; it can be older than the object's true newest watermark when the search had no "
      "changed_since, because only the fields named in the filter are fetched then.")
      .def_readonly("type", &PyAttributeSearchItem::type)
      .def_readonly("object_id", &PyAttributeSearchItem::object_id)
      .def_property_readonly("path", [](const PyAttributeSearchItem& i) { return pathText(i.path); })
      .def_property_readonly("absolute_path", [](const PyAttributeSearchItem& i) { return pathText(i.absolute_path); })
      .def_property_readonly("name", [](const PyAttributeSearchItem& i) { return pathText(i.name); })
      .def_readonly("parent_folder_id", &PyAttributeSearchItem::parent_folder_id)
      .def_readonly("task_list_id", &PyAttributeSearchItem::task_list_id)
      .def_property_readonly("attributes", [](const PyAttributeSearchItem& i) { return i.attributes; })
      .def_property_readonly("matched_attributes",
                             [](const PyAttributeSearchItem& i) {
                               // A new list is built on each access, so what a caller changes in
                               // it does not reach the item.
                               std::vector<py::str> names;
                               for (const auto& name : i.matched_attributes) names.push_back(pathText(name));
                               return names;
                             })
      .def_readonly("revision", &PyAttributeSearchItem::revision)
      .def_readonly("synced_at", &PyAttributeSearchItem::synced_at)
      .def("__repr__", [](const PyAttributeSearchItem& i) {
        // The path is put in as raw bytes and the whole text is converted at the end, so printing
        // an item works for paths that are not UTF-8 as well.
        return pathText("qvsync.AttributeSearchItem(type='" + i.type + "', path='" + i.path + "')");
      });

  py::class_<PyAttributeSearchBatch>(
      m, "AttributeSearchBatch",
      "One page of attribute search results (qvsync), always scoped to a single project.\n\n"
      "project_id (str), project_name (str), project_path (str): the project's root (the caller's, else its "
      "folder on this machine), or empty. items (list[AttributeSearchItem]). max_synced_at (int): newest "
      "watermark seen in this project; poll "
      "with the search's next_changed_since instead.")
      .def_readonly("project_id", &PyAttributeSearchBatch::project_id)
      .def_property_readonly("project_name", [](const PyAttributeSearchBatch& b) { return pathText(b.project_name); })
      .def_property_readonly("project_path", [](const PyAttributeSearchBatch& b) { return pathText(b.project_path); })
      .def_property_readonly("items",
                             [](py::object self) {
                               // Takes the Python object rather than the C++ batch, because the
                               // object is needed as the parent of the items handed out.
                               auto& batch = self.cast<PyAttributeSearchBatch&>();
                               py::list out;
                               // The items are references into batch.items, not copies, and
                               // reference_internal keeps the batch alive while any of them is in
                               // use. The vector must therefore not grow or shrink once the batch
                               // has been handed to Python, or those references would dangle.
                               for (auto& item : batch.items)
                                 out.append(py::cast(&item, py::return_value_policy::reference_internal, self));
                               return out;
                             })
      .def_readonly("max_synced_at", &PyAttributeSearchBatch::max_synced_at)
      .def("__len__", [](const PyAttributeSearchBatch& b) { return b.items.size(); })
      .def("__repr__", [](const PyAttributeSearchBatch& b) {
        return pathText("qvsync.AttributeSearchBatch(project_name='" + b.project_name +
                        "', items=" + std::to_string(b.items.size()) + ")");
      });

  // The holder has to be shared_ptr, since createSearch returns one and pybind11 needs the two to
  // agree.
  py::class_<PyAttributeSearch, std::shared_ptr<PyAttributeSearch>>(
      m, "AttributeSearch",
      "A lazy, cancellable attribute search returned by api.attributes.search (qvsync).\n\n"
      "Iterate it to receive one AttributeSearchBatch per page; nothing runs until the first iteration. Each "
      "instance owns its state and does not hold other Python threads up while it waits, so several searches "
      "run in parallel on several Python threads. Drive one instance from one thread; cancel is the only member "
      "meant for another thread.\n\n"
      "warnings: problems reported once for the whole search; a name is listed only when no searched project "
      "resolved it and strict is False, except names passed in `attributes`, which warn either way.\n"
      "progress: (projects finished, projects total).\n"
      "max_synced_at: newest attribute cell watermark seen, including projects that matched nothing.\n"
      "next_changed_since: the value for changed_since of the next poll, 0 when nothing was seen.\n\n"
      "Example:\n    >>> with api.attributes.search(qvsync.attr(\"Status\").contains(\"Review\")) as search:\n"
      "    ...     for batch in search:\n    ...         print(batch.project_name, len(batch))")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](PyAttributeSearch& self) {
             // Python's iterator protocol wants StopIteration at the end, whereas next_batch hands
             // the None through to its caller.
             auto batch = self.nextBatch();
             if (batch.is_none()) throw py::stop_iteration();
             return batch;
           })
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](PyAttributeSearch& self, const py::object&, const py::object&, const py::object&) {
            // Runs however the with block is left, so a break out of the loop also stops the
            // query. Returning false lets an exception from the block go on to the caller.
            self.cancel();
            return false;
          },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
      .def("next_batch", &PyAttributeSearch::nextBatch,
           "Returns the next batch, or None when the search is exhausted or was cancelled. Blocks until the next "
           "batch is ready without holding up other Python threads; a Ctrl-C meanwhile cancels the search and "
           "raises KeyboardInterrupt.")
      .def("run", &PyAttributeSearch::run, py::arg("callback"),
           "Runs the search to completion calling `callback` once per batch. Returning False from the callback "
           "stops early; any other return value continues.\n\nExample:\n"
           "    >>> search.run(lambda batch: print(batch.project_name))")
      .def("cancel", &PyAttributeSearch::cancel,
           "Stops the search; safe to call from another thread. A query in flight stops at once, and a waiting "
           "next_batch returns None.")
      .def_property_readonly("warnings", [](const PyAttributeSearch& s) { return s.library().warnings(); })
      .def_property_readonly("progress",
                             [](const PyAttributeSearch& s) {
                               return std::make_tuple(s.library().projectsDone(), s.library().projectsTotal());
                             })
      .def_property_readonly("max_synced_at", [](const PyAttributeSearch& s) { return s.library().maxSyncedAt(); })
      .def_property_readonly("next_changed_since", [](const PyAttributeSearch& s) {
        // One past the newest watermark, so 1200 gives 1201. A watermark of 0 means that nothing
        // was seen and stays 0 instead of becoming 1.
        const auto newest = s.library().maxSyncedAt();
        return newest == 0 ? int64_t{0} : newest + 1;
      });

  // Takes any text without looking it up, so a misspelled name is not noticed until the search
  // runs.
  m.def(
      "attr", [](const std::string& name) { return PyAttributeFilterBuilder{name}; }, py::arg("name"),
      "Starts an attribute filter for the attribute with the given name.\n\nArgs:\n"
      "    name (str): The attribute name, as shown in the Quorvane UI.\n\nReturns:\n"
      "    :class:`~qvsync.AttributeFilterBuilder`");
}

}  // namespace python
