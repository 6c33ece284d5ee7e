"""tests/long_tests.txt, which the side-by-side pass starts first, names tests that exist: a test renamed
or removed would otherwise drop silently to its place in the collection and start late."""

import ast
import pathlib

HERE = pathlib.Path(__file__).parent


def listed():
    for line in (HERE / "long_tests.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            seconds, nodeid = line.split(maxsplit=1)
            yield float(seconds), nodeid.strip()


def test_every_listed_long_test_is_a_test_function_of_its_file():
    functions = {}
    missing = []
    for _, nodeid in listed():
        path, _, name = nodeid.partition("::")
        if path not in functions:
            file = HERE.parent / path
            tree = ast.parse(file.read_text()) if file.is_file() else ast.Module(body=[], type_ignores=[])
            functions[path] = {node.name for node in ast.walk(tree) if isinstance(node, ast.FunctionDef)}
        if name.split("[")[0] not in functions[path]:
            missing.append(nodeid)
    assert missing == []



def test_every_listed_long_test_is_collected_under_its_name(request):
    """A parameter renamed drops its test to the end as surely as a function renamed: each listed node
    id of a file collected in this session is one of its tests."""
    collected = {item.nodeid for item in request.session.items}
    files = {nodeid.split("::")[0] for nodeid in collected}
    missing = [nodeid for _, nodeid in listed() if nodeid.split("::")[0] in files and nodeid not in collected]
    assert missing == []
