"""Import, the exception type and its translation, argument binding."""

import sys

import pytest

import qvsync


def test_sync_error_is_the_modules_exception_class():
    assert qvsync.SyncError.__name__ == "SyncError"
    assert qvsync.SyncError.__module__ == "qvsync"
    assert issubclass(qvsync.SyncError, Exception)
    with pytest.raises(Exception):
        raise qvsync.SyncError("x")


def test_import_again_after_removal_gives_the_same_objects():
    first = qvsync.SyncError
    saved = sys.modules.pop("qvsync")
    try:
        import qvsync as again

        assert again.SyncError is first
    finally:
        sys.modules["qvsync"] = saved


def test_library_failure_arrives_as_sync_error_with_the_library_text(run):
    proc = run(
        """
        qvsync.configure_daemon("", "")
        try:
            qvsync.get_server_version()
        except qvsync.SyncError as e:
            print(repr(e.args), str(e) == e.args[0], type(e) is qvsync.SyncError)
        """
    )
    assert proc.stdout.splitlines()[-1] == "('server unavailable',) True True"


@pytest.mark.parametrize("name", ["Api", "Tasks", "Attributes", "InternalApi"])
def test_classes_without_constructor_refuse_creation(name):
    with pytest.raises(TypeError):
        getattr(qvsync, name)()


@pytest.mark.parametrize(
    "call",
    [
        lambda: qvsync.configure_daemon(path="/x", address="127.0.0.1:1"),
        lambda: qvsync.set_client_name(name="x"),
        lambda: qvsync.set_server_url(url="x"),
        lambda: qvsync.set_daemon_address(address="x"),
        lambda: qvsync.init_daemon_from_authenticated_user(client_name="x"),
    ],
)
def test_positional_only_arguments_refuse_keywords(call):
    # Refused by the binding layer before anything runs, so no API object is
    # made in this process.
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("bad", [1, None, ["x"]])
def test_wrong_argument_type_is_a_type_error(bad):
    with pytest.raises(TypeError):
        qvsync.configure_daemon(bad, bad)


def test_import_refuses_an_interpreter_of_another_line(run):
    # A build of the same module that claims to be made for Python 2.7.
    from conftest import MODULE_DIR

    other = MODULE_DIR / "other_python"
    if not any(other.glob("qvsync*.so")):
        pytest.skip(f"test build missing in {other}")
    # The runner has imported the real module first; the other file is a
    # different extension, so importing it runs its own entry point.
    proc = run(
        f"""
        import sys
        sys.modules.pop("qvsync")
        sys.path.insert(0, {str(other)!r})
        try:
            import qvsync
        except ImportError as e:
            print(str(e) == "Python version mismatch: module was compiled for Python 2.7, "
                  "but the interpreter version is incompatible: " + sys.version + ".")
        """
    )
    assert proc.stdout.splitlines() == ["True"]


def test_only_the_entry_point_is_exported():
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", qvsync.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_qvsync"]


def test_registration_follows_the_fixed_order():
    # The module's namespace keeps the order in which names were added.
    names = list(vars(qvsync))
    order = ["SyncError", "import_local", "Icon", "Project", "get_project_by_id", "User", "get_users", "Tasks",
             "Attributes", "VariableIdentifier", "resolve_variables", "comment_file", "toggle_version_control",
             "ObjectType", "get_folder_icon", "Api", "get_api", "cleanup"]
    assert [n for n in names if n in order] == order
    # Classes registered earlier are named in later signatures.
    assert "project: Optional[qvsync.Project]" in qvsync.get_api.__doc__
    assert "icon: Optional[qvsync.Icon]" in qvsync.set_folder_icon.__doc__


def test_control_module_lists_every_library_code_next_to_qvsync():
    # The control module binds its codes local to itself, so both modules
    # load in one interpreter; its list is the library's own.
    import tolmare_control

    names = list(tolmare_control.SyncError.__members__)
    assert names[:2] == ["internal", "store_unavailable"]
    assert names[-7:] == ["already_exists", "permission_denied", "locked", "cancelled", "not_a_folder", "not_a_file",
                          "store_busy"]
    assert [int(v) for v in tolmare_control.SyncError.__members__.values()] == list(range(1, len(names) + 1))


def _doc_body(obj):
    """The docstring without the signature line the binding layer puts first."""
    doc = obj.__doc__
    name = getattr(obj, "__name__", None)
    if name and doc.startswith(name + "("):
        doc = doc.split("\n", 1)[1]
    return doc.strip()


# (object, first sentence, further texts the docstring holds)
DOCSTRINGS = [
    (qvsync.Config, "Config reads project configuration from a config.ini file located in the project's quorvane/ "
                    "or .qv/ folder.",
     ["The config file is a standard INI file with sections and key-value pairs.",
      "Values are cached and automatically reloaded when the file changes on disk.",
      "Note: Config is read-only. Edit the config.ini file directly to change values."]),
    (qvsync.Config.__init__, "Create a Config object for a project. The config.ini file is searched in:",
     ["1. <project_path>/quorvane/config.ini", "2. <project_path>/.qv/config.ini",
      "project_path (str): The root path of the project", "Example:"]),
    (qvsync.Config.get, "Returns the value for a key in a section. Returns the default if not found.",
     ["Args:", "The value for the key, or the default value", "Example:"]),
    (qvsync.Config.get_list, "Returns the value for a key split into a list. Each element is trimmed.",
     ["Args:", "The split and trimmed values, or empty list if key not found", "Example:"]),
    (qvsync.Config.contains, "Checks if a key exists in a section.", ["Args:", "True if the key exists", "Example:"]),
    (qvsync.Config.keys, "Returns all keys in a section.", ["Args:", "All keys in the section", "Example:"]),
    (qvsync.Config.sections, "Returns all section names in the config file.", ["All section names", "Example:"]),
    (qvsync.Config.is_valid, "True if a config.ini file was found for this project.", []),
    (qvsync.Config.config_path, "The absolute path to the config.ini file, or empty if not found.", []),
    (qvsync.ipc_unsubscribe, "Unsubscribes to all IPC messages given a subscription topic.", []),
    (qvsync.ipc_publish, "Publishes an IPC message", []),
    (qvsync.ipc_has_messages, "Checks if new messages are available.", []),
    (qvsync.ipc_get_message, "Returns a new message or None if no message is available.", []),
    (qvsync.export_project, "Exports an quorvane project.", ["project (Project): The project to export", "Example:"]),
    (qvsync.import_project, "Imports an quorvane project.", []),
    (qvsync.Tasks.create_task_list, "Creates a new empty list of tasks",
     ["target (str): The folder where the task list will be created", "name (str): The name of the task list",
      "Example:"]),
    (qvsync.Tasks.rename_task_list, "Renames a task list",
     ["The task list that is renamed", "The new name of the task list", "Example:"]),
    (qvsync.Tasks.remove_task_list, "Removes a task list and deletes all tasks. Cannot be undone",
     ["The task list to remove", "Example:"]),
    (qvsync.Tasks.get_task_lists, "Returns a list of all task lists in a given folder",
     ["The folder used to search for task lists", "Example:"]),
    (qvsync.Tasks.get_task_list, "Returns the task list or None",
     ["The folder used to search for task lists", "name (str)", "Example:"]),
    (qvsync.Tasks.get_task_list_by_id, "Returns the task list", ["The id of the task list", "Example:"]),
]


@pytest.mark.parametrize("obj, first, texts", DOCSTRINGS, ids=[str(i) for i in range(len(DOCSTRINGS))])
def test_docstrings_say_what_the_documentation_quotes(obj, first, texts):
    body = _doc_body(obj)
    assert body.startswith(first), body
    for text in texts:
        assert text in body
