"""scripts/bootstrap adds the packages an existing sysroot lacks in place: interpreters and builds
of other checkouts may be using it, so nothing there is deleted or replaced."""

import os
import pathlib
import re
import subprocess
import sys

from conftest import plain_env

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Stands in for apt-get: notes each call, and "downloads" the packages the test made.
FAKE_APT = """#!/bin/sh
echo "$*" >> "$FAKE_APT_LOG"
for arg; do
  case "$arg" in Dir::Cache::archives=*) archives=${arg#*=} ;; esac
done
case " $* " in *" install "*) cp "$FAKE_DEBS"/*.deb "$archives"/ ;; esac
"""


def package_list():
    return re.search(r"^PKGS=\((.*)\)$", (ROOT / "scripts" / "bootstrap").read_text(), re.M).group(1).split()


def make_deb(out, name, files):
    tree = out / f"{name}.tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: nobody <nobody@example.org>\nDescription: a test\n")
    for path, text in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(tree), str(out / f"{name}_1.0_all.deb")],
                   check=True, capture_output=True)


def test_a_missing_package_is_added_to_the_sysroot_in_place(tmp_path):
    packages = package_list()
    added = packages[-1]
    root = tmp_path / "sysroot"
    (root / "usr" / "bin").mkdir(parents=True)
    # The interpreter of this suite's sysroot, which has every package the check imports.
    (root / "usr" / "bin" / "python3.15").symlink_to(os.path.realpath(sys.executable))
    (root / ".complete").write_text(" ".join(packages[:-1]) + "\n")
    kept = root / "usr" / "share" / "kept.txt"
    shared = root / "usr" / "share" / "shared.txt"
    present = root / "usr" / "share" / "doc" / "python3-pytest" / "copyright"
    for path in (kept, shared, present):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("old")
    kept_inode = kept.stat().st_ino

    debs = tmp_path / "debs"
    debs.mkdir()
    make_deb(debs, added, {f"usr/share/doc/{added}/copyright": "", "usr/share/added.txt": "new",
                           "usr/share/shared.txt": "new"})
    # The closure names a package the sysroot has, and one whose headers would shadow the host's.
    make_deb(debs, "python3-pytest", {"usr/share/doc/python3-pytest/copyright": "", "usr/share/again.txt": "new"})
    make_deb(debs, "libc6-dev", {"usr/share/doc/libc6-dev/copyright": "", "usr/share/shadow.txt": "new"})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "apt-get").write_text(FAKE_APT)
    (bin_dir / "apt-get").chmod(0o755)
    log = tmp_path / "apt.log"
    env = dict(plain_env(), TARN_SYSROOT=str(root), PATH=f"{bin_dir}:{os.environ['PATH']}",
               FAKE_APT_LOG=str(log), FAKE_DEBS=str(debs))

    def bootstrap():
        proc = subprocess.run(["bash", str(ROOT / "scripts" / "bootstrap")], env=env, capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == f"{root}/usr/bin/python3.15\n"
        return proc.stderr

    out = bootstrap()
    calls = log.read_text().splitlines()
    assert len(calls) == 2 and calls[0].endswith(" update -qq")
    assert calls[1].endswith(f" install {added}")
    assert f"bootstrap: adding {added}" in out.splitlines()
    assert (root / "usr" / "share" / "added.txt").read_text() == "new"
    # What was there stays as it was: no file replaced, no package unpacked again.
    assert kept.stat().st_ino == kept_inode and kept.read_text() == "old" and shared.read_text() == "old"
    assert not (root / "usr" / "share" / "again.txt").exists()
    assert not (root / "usr" / "share" / "shadow.txt").exists()
    assert (root / ".complete").read_text().split() == packages

    # Complete now: a later bootstrap asks apt for nothing.
    bootstrap()
    assert log.read_text().splitlines() == calls
