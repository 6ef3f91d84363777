"""Ways to make a write fail for real, also when the tests run as root: a small tmpfs that only
a child process sees (so it can be filled up), and a child process that permission bits bind.

Root passes every permission check, so "bound by permission bits" is made by dropping every
capability: uid 0 without CAP_DAC_OVERRIDE is checked against the owner bits like any user on
its own files. (Switching to another uid would not do here: the interpreter and pytest's
temporary directories sit under directories only root may enter.)"""

import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

CAP_DAC_OVERRIDE = 1


def overrides_permissions():
    """True when permission bits do not bind this process (root holding CAP_DAC_OVERRIDE)."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> CAP_DAC_OVERRIDE & 1)
    return True


@functools.cache
def unprivileged_prefix():
    """Command prefix that runs a child bound by permission bits: [] when this process already
    is, None when no such child can be made here."""
    if not overrides_permissions():
        return []
    prefix = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"]
    if shutil.which("setpriv") is None:
        return None
    probe = subprocess.run([*prefix, "true"], capture_output=True)
    return prefix if probe.returncode == 0 else None


@functools.cache
def can_mount_tmpfs():
    """Whether a child may mount a tmpfs in a mount namespace of its own (root with unshare)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    with tempfile.TemporaryDirectory() as where:
        probe = subprocess.run(on_small_tmpfs(where, "64k", 16) + ["true"], capture_output=True)
    return probe.returncode == 0


def on_small_tmpfs(mount_point, size, inodes):
    """Command prefix: the child runs with a new tmpfs of `size` bytes and `inodes` inodes
    mounted at `mount_point`, in a mount namespace of its own (nobody else sees the mount, and
    it goes away with the child)."""
    script = 'mount -t tmpfs -o "size=$1,nr_inodes=$2" tmpfs "$3" && shift 3 && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
            str(size), str(inodes), str(mount_point)]


def needs_non_root(test):
    """For a test that needs permission bits to bind it. As root it runs again in a child pytest
    holding no capabilities, which checks exactly the same thing; it is skipped only when no
    such child can be made."""
    prefix = unprivileged_prefix()
    if prefix == []:
        return test
    if prefix is None:
        return pytest.mark.skip(reason="root ignores permission bits and cannot drop them here")(test)

    def in_unprivileged_child(request, tmp_path_factory):
        rootdir = request.config.rootpath
        basetemp = tmp_path_factory.mktemp("unprivileged")
        done = subprocess.run(
            [*prefix, sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
             f"--rootdir={rootdir}", f"--basetemp={basetemp}", request.node.nodeid],
            cwd=rootdir, capture_output=True, text=True, timeout=300)
        passed = re.search(r"^1 passed in ", done.stdout, re.MULTILINE)
        assert done.returncode == 0 and passed, done.stdout + done.stderr

    in_unprivileged_child.__name__ = test.__name__
    in_unprivileged_child.__doc__ = test.__doc__
    return in_unprivileged_child

