"""Task lists and tasks through the Tasks object of an Api: lifecycle,
icons, and the fixed text of every failing step. Real project folders in a
temporary home; every script runs in a fresh interpreter."""

from conftest import step_failures, studio_prelude


def test_task_lists_and_tasks_lifecycle(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
t = api.tasks
shots = root + "/shots"
todo = t.create_task_list(shots, "Todo")
print(todo.name, todo.workspace_id == ws, todo.project_id == pid)
print(t.get_task_list(shots, "Todo").id == todo.id, t.get_task_list(shots, "todo"), t.get_task_lists(root))
t.rename_task_list(todo, "Backlog")
print(todo.name, t.get_task_list_by_id(todo.id).name)

model = t.create_task(todo, "Model")
rig = t.create_task(shots, "Backlog", "Rig")             # the existing list
fresh = t.create_task(shots, "Later", "Light")           # a new list
print(rig.list_id == todo.id, fresh.list_id != todo.id, [l.name for l in t.get_task_lists(shots)])
t.create_task(todo, "Rig")
print([x.name for x in t.get_tasks(todo)], t.get_task(todo, "Rig").id == rig.id, t.get_task(todo, "rig"), t.get_task(todo, " Rig"))

t.set_task_icon(model, qvsync.Icon("qrc:/icons/star.svg", "green"))
print(model.icon, t.get_task_by_id(model.id).icon.path)
fetched = t.get_task_by_id(model.id)
view = fetched.icon
view.color = "red"                                        # changes this Task only
print(fetched.icon.color, t.get_task_by_id(model.id).icon.color)
copy = t.copy_task(fetched)
print(copy.name, copy.id != model.id, copy.list_id == todo.id, copy.icon.color)
t.set_task_icons([model, copy], None)
print(t.get_task_by_id(model.id).icon, t.get_task_by_id(copy.id).icon)
t.rename_task(model, "Sculpt")
print(model.name, t.get_task_by_id(model.id).name)
t.remove_task(rig)
print([x.name for x in t.get_tasks(todo)])
t.remove_task_list(todo)
print_errors(lambda: t.get_task_by_id(model.id), lambda: t.get_tasks(todo))
empty = qvsync.TaskList()
print(repr(empty.name), empty.project_id, qvsync.Task().icon)
print_errors(lambda: t.remove_task_list(empty), lambda: t.set_task_icons([], None))
api.set_workspace("elsewhere")
print_errors(lambda: t.get_task_list_by_id(t.get_task_lists(shots)[0].id))
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == [
        "Todo True True",
        "True None []",
        "Backlog Backlog",
        "True True ['Backlog', 'Later']",
        "['Model', 'Rig', 'Rig'] True None None",
        "None :/icons/star.svg",
        "red green",
        "Model True True green",
        "None None",
        "Sculpt Sculpt",
        "['Sculpt', 'Rig', 'Model']",
        "raised: Could not get task",
        "raised: Could not get tasks for list",
        "'' None None",
        "raised: Could not remove task list",
        "raised: No Tasks provided",
        "raised: Could not get task list",
    ]


def test_folder_arguments_are_checked_before_the_library(run, studio):
    proc = run(
        studio_prelude(studio)
        + """
t = api.tasks
os.symlink(root + "/shots", root + "/link")
print(t.create_task_list(root + "/link", "Todo").name, len(t.get_task_lists(root + "/link")))
for target in (root + "/shots/a.png", root + "/missing"):
    print_errors(lambda: t.create_task_list(target, "x"), lambda: t.get_task_lists(target),
                 lambda: t.get_task_list(target, "x"), lambda: t.create_task(target, "x", "y"))
for call in (lambda: t.rename_task_list(None, "x"), lambda: t.get_tasks(5), lambda: t.set_task_icons("ab", None)):
    try:
        call()
    except (RuntimeError, TypeError) as e:
        print(type(e).__name__)
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == ["Todo 1"] + ["raised: path must be a folder"] * 8 + [
        "TypeError",
        "TypeError",
        "TypeError",
    ]


# (operation to fail, successes first, call, text)
STEP_FAILURES = [
    ("ProjectsApi::getProjectForPath", 0, "t.create_task_list(shots, 'x')", "Could not get project from server"),
    ("ObjectApi::identifyFolder", 0, "t.get_task_lists(shots)", "Could not get folder identifier"),
    ("TaskApi::createTaskDatabase", 0, "t.create_task_list(shots, 'x')", "Could not create new task list"),
    ("TaskApi::getTaskDatabases", 0, "t.get_task_lists(shots)", "Could not get task lists"),
    ("TaskApi::getTaskDatabaseByName", 0, "t.get_task_list(shots, 'Todo')", "Could not get task list"),
    ("TaskApi::getTaskDatabase", 0, "t.rename_task_list(todo, 'x')", "Could not get task list"),
    ("DatabaseApi::updateDatabase", 0, "t.rename_task_list(todo, 'x')", "Could not rename task list"),
    ("TaskApi::deleteTaskDatabase", 0, "t.remove_task_list(todo)", "Could not remove task list"),
    ("TaskApi::getTaskDatabase", 0, "t.get_task_list_by_id(todo.id)", "Could not get task list"),
    ("TaskApi::addTask", 0, "t.create_task(todo, 'x')", "Could not create task"),
    ("TaskApi::createTaskDatabase", 0, "t.create_task(shots, 'New', 'x')", "Could not create task list"),
    ("TaskApi::getTasks", 0, "t.get_task(todo, 'Model')", "Could not get tasks for list"),
    ("TaskApi::getTask", 0, "t.get_task_by_id(task.id)", "Could not get task"),
    ("TaskApi::setTaskName", 0, "t.rename_task(task, 'x')", "Could not rename task"),
    ("TaskApi::deleteTask", 0, "t.remove_task(task)", "Could not remove task"),
    ("TaskApi::getTaskDatabase", 0, "t.copy_task(task)", "Could not get task list"),
    ("TaskApi::copyTask", 0, "t.copy_task(task)", "Could not copy the task"),
    ("TaskApi::setTaskIcons", 0, "t.set_task_icon(task, None)", "Could not set task icons"),
]


def test_each_step_fails_with_its_own_text(run, studio):
    cases, expected = step_failures(STEP_FAILURES)
    proc = run(
        studio_prelude(studio)
        + """
t = api.tasks
shots = root + "/shots"
todo = t.create_task_list(shots, "Todo")
task = t.create_task(todo, "Model")
"""
        + cases
        + """
# a failure is used up by its call: nothing changed, the next call works
print(todo.name, task.name, [x.name for x in t.get_tasks(todo)], [l.name for l in t.get_task_lists(shots)])
""",
        qv_email="ada@example.com",
    )
    assert proc.stdout.splitlines()[1:] == expected + ["Todo Model ['Model'] ['Todo']"]
