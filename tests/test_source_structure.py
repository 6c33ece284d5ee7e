"""The source's own structure: folders named for what they hold, in layers that include only what
lies below them, none holding most of the code; the front ends stand on the core alone; the
recording core is a few parts it owns, each keeping its state to itself behind its own interface,
with the order of the locks stated in one place, and the monitor's own parts keep their state to
themselves too."""

import re
import textwrap
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
RECORDER_HPP = SRC / "recorder" / "recorder.hpp"
MAX_RECORDER_PARTS = 12
# The folders of src/, bottom layer first: a folder includes only folders before it here. The two
# front ends share a layer and never include each other.
LAYERS = [["process"], ["binding"], ["msgpack"], ["interp"], ["errors"], ["config"], ["storage"], ["repr_reuse"],
          ["values"], ["frames"], ["recorder"], ["monitoring", "profiler"]]
# No folder holds more than this share of the source's lines.
MAX_FOLDER_SHARE = 0.30
# Statements that declare no data member whatever follows.
NOT_DATA = r"(using|friend|static|template|enum|struct|class|typedef)\b"


def class_body(text, name):
    """The text between the braces of the definition of class (or struct) `name`, comments removed."""
    text = re.sub(r"//[^\n]*", "", text)
    head = re.search(rf"^(?:class|struct) {name}\b[^;{{]*\{{", text, re.M)
    if head is None:
        return None
    depth = 1
    for i in range(head.end(), len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return text[head.end() : i]
    raise AssertionError(f"unbalanced braces in {name}")


def data_members(text, name):
    """[(access, declaration)] of the data members of class `name` in `text`.

    The body's top level is read statement by statement, with every nested brace pair (a function
    body, a brace initialiser, a nested type) folded to `{}`. A statement is a data member unless it
    is a type, alias, friend, static or template declaration, or a function: its declarator (the
    text before any `=` or `{}`) has parentheses that are not a function pointer's, or names an
    operator."""
    body = class_body(text, name)
    assert body is not None, f"no definition of {name}"
    flat, depth = [], 0
    for ch in body:
        if ch == "{":
            depth += 1
            if depth == 1:
                flat.append("{")
        elif ch == "}":
            depth -= 1
            if depth == 0:
                flat.append("}")
        elif depth == 0:
            flat.append(ch)
    access = "private" if re.search(rf"\bclass {name}\b", text) else "public"
    found = []
    pieces = re.split(r"(;|\{\}(?!\s*;)|\b(?:public|protected|private)\s*:)", "".join(flat))
    for piece in pieces:
        statement = " ".join(piece.split())
        label = re.fullmatch(r"(public|protected|private)\s*:", statement)
        if label:
            access = label.group(1)
            continue
        if statement in ("", ";", "{}") or re.match(NOT_DATA, statement):
            continue
        declarator = re.split(r"=|\{\}", statement)[0]
        if "operator" in declarator.split() or ("(" in declarator and "(*" not in declarator.replace(" ", "")):
            continue
        found.append((access, statement))
    return found


def definition_of(type_name):
    """The header text that defines class or struct `type_name` in src/."""
    for header in sorted(SRC.rglob("*.hpp")):
        text = header.read_text()
        if class_body(text, type_name) is not None:
            return text
    raise AssertionError(f"no header in src/ defines {type_name}")


def test_the_reader_counts_what_a_class_declares():
    text = textwrap.dedent("""
    class Sample {
     public:
      Sample() = default;
      Sample& operator=(const Sample&) = delete;
      int get() const noexcept { return value_; }
      template <class F>
      void each(F&& f) { f(value_); }
      static constexpr int kLimit = 3;
      using Alias = int;
      struct Nested { int inner; };
      int visible = 1;  // a comment { with a brace
     private:
      friend class Other;
      int value_{0};
      std::map<int, int> map_;
      Thing lambda_{[this](int x) { use(x); }};
      void (*callback_)(int) = nullptr;
      std::shared_ptr<int> shared_ = std::make_shared<int>(1);
    };
    """)
    assert [access for access, _ in data_members(text, "Sample")] == ["public"] + ["private"] * 5
    assert [d.split()[-1] for _, d in data_members(text, "Sample")][:3] == ["1", "value_{}", "map_"]


def recorder_parts():
    """[(access, declaration)] of the recorder's parts: its own and those of the event path's view it
    is made on."""
    view = (SRC / "recorder" / "event_view.hpp").read_text()
    return data_members(RECORDER_HPP.read_text(), "Recorder") + data_members(view, "EventView")


def test_recorder_parts():
    members = recorder_parts()
    assert 0 < len(members) <= MAX_RECORDER_PARTS, [d for _, d in members]
    assert [d for access, d in members if access not in ("private", "protected")] == []
    # Each part keeps its own state: no part has a data member outside its private section.
    for _, declaration in members:
        type_name = re.match(r"(?:const\s+)?([A-Za-z_]\w*)", declaration).group(1)
        exposed = [d for access, d in data_members(definition_of(type_name), type_name) if access != "private"]
        assert exposed == [], f"{type_name} shows its state: {exposed}"


def test_only_the_recorder_changes_its_parts():
    # Outside recorder/ the parts are read, never reached whole to be changed: the recorder's public
    # accessors answer const references, and only recorder/ includes the header that reaches them.
    part_types = {re.match(r"(?:const\s+)?([A-Za-z_]\w*)", d).group(1) for _, d in recorder_parts()}
    for path, name in ((RECORDER_HPP, "Recorder"), (SRC / "recorder" / "event_view.hpp", "EventView")):
        accessors = re.finditer(r"(?<!const )\b([A-Za-z_]\w*)&\s*\w+\([^)]*\)", class_body(path.read_text(), name))
        assert [a.group(0) for a in accessors if a.group(1) in part_types] == [], name
    outside = [str(p.relative_to(SRC)) for p in SRC.rglob("*.[ch]pp")
               if p.parent.name != "recorder" and '"recorder/parts.hpp"' in p.read_text()]
    assert outside == []


def test_a_threads_context_keeps_its_state_to_itself():
    text = (SRC / "recorder" / "thread_context.hpp").read_text()
    members = data_members(text, "ThreadContext")
    exposed = [d for access, d in members if access != "private"]
    assert members and exposed == [], f"ThreadContext shows its state: {exposed}"
    # Nor does it hand a field out to be changed by hand: a method answering a changeable reference
    # answers a part with an interface of its own (a class of src/), never a plain value, pointer,
    # optional, smart pointer or container.
    changeable = re.findall(r"^\s*(?!const\b)([\w:<>, *]+?)\s*&\s*\w+\([^)]*\)\s*(?:noexcept\s*)?\{",
                            class_body(text, "ThreadContext"), re.M)
    plain = [t for t in changeable if re.search(r"[<*:]", t) or not re.search(rf"^(?:class|struct) {t}\b",
                                                                               "\n".join(p.read_text() for p in
                                                                                         SRC.rglob("*.hpp")), re.M)]
    assert changeable and plain == [], f"ThreadContext hands out fields to change: {plain}"


def test_the_event_path_reads_the_recorder_through_its_view():
    # The template path gets the view, which offers its parts to read only; the rest of the recorder
    # only through one call for its rare ways out, never as a member of the view.
    view = class_body((SRC / "recorder" / "event_view.hpp").read_text(), "EventView")
    assert re.findall(r"^\s*(?!const\b)[\w:<>]+&\s*\w+\(", view, re.M) == []
    assert not re.search(r"\bRecorder\b", view)
    template_path = (SRC / "recorder" / "template_path.hpp").read_text()
    assert re.search(r"template_path\(EventView& r,", template_path)
    assert re.findall(r"\br\.(?!settings\(\)|capture\(\)|status\(\))\w+", template_path) == []


def test_the_order_of_the_locks_is_stated_once():
    # The ranks are the order: stated in one header, which the recorder's opening comment points at.
    statements = [p for p in sorted(SRC.rglob("*.[ch]pp")) if "outermost first" in p.read_text().lower()]
    assert statements == [SRC / "process" / "lock_rank.hpp"]
    assert "process/lock_rank.hpp" in RECORDER_HPP.read_text()


def folder_includes():
    """{folder: {folder it includes: [file, ...]}} over src/'s folders (quoted includes only), and
    {folder: lines of source}."""
    includes, lines = {}, {}
    for path in SRC.rglob("*.[ch]pp"):
        parts = path.relative_to(SRC).parts
        folder = parts[0] if len(parts) > 1 else "."
        text = path.read_text()
        lines[folder] = lines.get(folder, 0) + text.count("\n")
        for target in re.findall(r'^#include "([^"/]+)/', text, re.M):
            if target != folder and (SRC / target).is_dir():  # the interpreter's own headers aside
                includes.setdefault(folder, {}).setdefault(target, []).append(str(path.relative_to(SRC)))
    return includes, lines


def test_folders_are_layers_named_for_what_they_hold():
    folders = sorted(p.name for p in SRC.iterdir() if p.is_dir())
    assert "utils" not in folders
    assert folders == sorted(f for layer in LAYERS for f in layer)
    assert all((SRC / f / "README.md").is_file() for f in folders)
    level = {f: i for i, layer in enumerate(LAYERS) for f in layer}
    includes, lines = folder_includes()
    upward = {(f, t): files for f, targets in includes.items() if f != "." for t, files in targets.items()
              if level.get(t, len(LAYERS)) >= level[f]}
    assert upward == {}
    total = sum(lines.values())
    assert {f: round(n / total, 2) for f, n in lines.items() if n > MAX_FOLDER_SHARE * total} == {}


FRONT_ENDS = ("monitoring", "profiler")


def folders_included(folder):
    """{file: [folders it includes with a quoted include]} for the files of src/`folder`."""
    found = {}
    for path in sorted((SRC / folder).iterdir()):
        if path.suffix in (".hpp", ".cpp"):
            found[path.name] = re.findall(r'^\s*#\s*include\s+"([^"/]+)/', path.read_text(), re.M)
    return found


def test_the_front_ends_stand_on_the_core_alone():
    # What a front end needs from below the core comes through a recorder/ header that offers it.
    for front_end in FRONT_ENDS:
        allowed = {"recorder", "binding", front_end}
        reached = {name: sorted(set(folders) - allowed) for name, folders in folders_included(front_end).items()}
        below = {name: folders for name, folders in reached.items() if folders}
        assert below == {}, f"{front_end}/ reaches under the core: {below}"


def test_the_monitor_keeps_its_state_to_itself():
    text = (SRC / "monitoring" / "monitor.hpp").read_text()
    members = data_members(text, "TarnMonitor")
    exposed = [d for access, d in members if access != "private"]
    assert members and exposed == [], f"TarnMonitor shows its state: {exposed}"
    for part in ("MonitorAnswers", "MonitorSessions", "InstructionTracking", "IdleFilter"):
        exposed = [d for access, d in data_members(definition_of(part), part) if access != "private"]
        assert exposed == [], f"{part} shows its state: {exposed}"
