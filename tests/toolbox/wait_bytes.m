function ok = wait_bytes(p, n, seconds)
  % Waits until the port object p has at least n bytes for reading, or
  % seconds have passed; ok says which. A check that needs bytes to have
  % come waits for them, however slow the machine, and no longer.
  t0 = tic;
  while p.NumBytesAvailable < n && toc(t0) < seconds
    pause(0.01);
  end
  ok = p.NumBytesAvailable >= n;
end
