function ok = wait_for_file(name, timeout_s)
  % Waits until the driver creates the file name, for at most timeout_s.
  t0 = tic;
  while ~exist(name, 'file') && toc(t0) < timeout_s
    pause(0.05);
  end
  ok = exist(name, 'file') ~= 0;
end
