#!/usr/bin/env python3
"""octave-cli at an interactive prompt, on a pseudo-terminal of its own, so
that its input event hook runs while the prompt waits, as for a user.

  prompt.py SECONDS COMMAND MARKER [COMMAND MARKER]...

Each COMMAND is typed at the prompt (an empty one types nothing); then the
output must show MARKER at the end of a line, after where that command was
typed, within SECONDS. Then exit is typed and Octave must end within SECONDS. What Octave
printed goes to stdout, without carriage returns and terminal escapes. The
exit status is 0 when every marker came and Octave ended by itself with 0.
"""
import os
import pty
import re
import select
import signal
import sys
import time

ESCAPES = re.compile(rb'\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]|\r')


def main():
    seconds = float(sys.argv[1])
    steps = sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ['TERM'] = 'dumb'
        os.execvp('octave-cli', ['octave-cli', '--no-gui', '--norc', '--quiet'])
    out = bytearray()

    def pump(until):
        # One piece of what Octave prints, waited for until the deadline:
        # its length, 0 if none came, -1 once Octave has closed its side.
        ready, _, _ = select.select([fd], [], [], max(0.0, until - time.monotonic()))
        if not ready:
            return 0
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return -1
        if not chunk:
            return -1
        out.extend(chunk)
        return len(chunk)

    def text(start=0):
        return ESCAPES.sub(b'', bytes(out[start:])).decode('utf-8', 'replace')

    ok = True
    since = 0
    for i in range(0, len(steps), 2):
        command, marker = steps[i], steps[i + 1]
        if command:
            since = len(out)
            os.write(fd, command.encode() + b'\n')
        deadline = time.monotonic() + seconds
        # The whole line: the next command's echo must not join it.
        while marker + '\n' not in text(since) and time.monotonic() < deadline:
            if pump(min(deadline, time.monotonic() + 0.2)) < 0:
                break
        if marker + '\n' not in text(since):
            print('FAIL prompt: "%s" did not come after "%s"' % (marker, command))
            ok = False
            break
    os.write(fd, b'exit\n')
    deadline = time.monotonic() + seconds
    status = None
    while time.monotonic() < deadline:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            break
        pump(time.monotonic() + 0.2)
    while pump(time.monotonic() + 0.05) > 0:
        pass
    sys.stdout.write(text())
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print('\nFAIL prompt: octave did not end after exit')
        ok = False
    elif not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        print('\nFAIL prompt: octave ended with status %s' % status)
        ok = False
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
