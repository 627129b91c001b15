"""What the checks' own tests share: running a check script on a tree."""
import subprocess
import sys


def run_check(script, root):
    """The exit code and the standard output of the check on the tree at root."""
    result = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    return result.returncode, result.stdout


def real_tree_failures(script, root):
    """The failure list a check's test starts from: the real tree must pass."""
    code, output = run_check(script, root)
    return [] if code == 0 else ["the real tree fails:\n" + output]
