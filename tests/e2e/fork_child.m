function fork_child()
  % Opens COM1, forks a copy of Octave that exits at once, and shows that
  % the copy finishes within a second and the port still works here.
  uartbox('COM1', 115200, 8, 0, 1, 0);
  pid = fork();
  if pid == 0
    exit(0);
  end
  t0 = tic;
  gone = false;
  while toc(t0) < 10
    if waitpid(pid, WNOHANG) == pid
      gone = true;
      break;
    end
    pause(0.02);
  end
  if ~gone
    kill(pid, 9);
    waitpid(pid);
  end
  printf('child exited within 1 s: %d\n', gone && toc(t0) < 1);
  printf('reply: %s\n', sim_request('PING'));
  printf('reply: %s\n', sim_request('ECHO still mine'));
end
