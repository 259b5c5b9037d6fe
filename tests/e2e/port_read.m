function buf = port_read(port, n)
  % Getc of the uartbox function port until n bytes came or 10 s passed.
  buf = zeros(1, 0);
  t0 = tic;
  while numel(buf) < n && toc(t0) < 10
    buf = [buf, port([])];
    pause(0.02);
  end
end
