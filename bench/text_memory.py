"""The peak memory of compiling a large program text of comments: the deployment of
examples/chat with 900 MB of comment lines before it, compiled by the tool (`vorn ir`), its peak
resident size read from the kernel's account of the finished child. Comments and whitespace cost
nothing beyond the text itself, so the peak stays near the size of the text (the bound it is held
to: 2.5 GB).

    /usr/bin/python3 bench/text_memory.py [build/cli/vorn] [megabytes]

The text is written to a temporary folder, removed at the end."""

import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent


def main():
    tool = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "cli" / "vorn")
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 900
    deployment = (REPO / "examples" / "chat" / "deployment.vn").read_text()
    workload = REPO / "examples" / "chat" / "workload.vn"
    with tempfile.TemporaryDirectory() as folder:
        text = pathlib.Path(folder) / "deployment.vn"
        comments = "// a line of the comments that come before the program\n" * 20000
        with open(text, "w") as f:
            for _ in range(megabytes * (1 << 20) // len(comments)):
                f.write(comments)
            f.write(deployment)
        size = text.stat().st_size
        began = time.monotonic()
        done = subprocess.run([str(tool), "ir", str(text), "--workload", str(workload), "--horizon", "10"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        took = time.monotonic() - began
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    if done.returncode != 0:
        sys.exit(f"the compile failed ({done.returncode}): {done.stderr}")
    print(f"text {size / 1e6:.0f} MB: compiled in {took:.1f} s, peak resident {peak / 1e9:.2f} GB "
          f"({peak / size:.2f} bytes per byte of text)")


if __name__ == "__main__":
    main()
