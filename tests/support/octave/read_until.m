function [buf, ok] = read_until(done, timeout_s)
  % Collects Getc results until done(buf) holds or timeout_s passes, so a
  % missing answer ends the wait instead of hanging the test.
  buf = zeros(1, 0);
  t0 = tic;
  ok = false;
  while true
    buf = [buf, uartbox([])];
    if done(buf)
      ok = true;
      return;
    end
    if toc(t0) > timeout_s
      return;
    end
    pause(0.02);
  end
end
