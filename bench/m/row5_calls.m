% Time for Putc to return at 115200 baud, and the cost of Getc and Getflag.
% Needs subj, sizes, repset, out.
fid = fopen(out, 'a');
for rep = repset
  h = bx_open(subj, 115200, 100);
  for n = sizes
    data = zeros(1, n, 'uint8');
    ts = [];
    for i = 1:15
      t = tic; bx_write(h, data); ts(end + 1) = toc(t) * 1000;
      pause(0.02);
    end
    bx_emit(fid, 'putc', sprintf('%d bytes', n), subj, 'ms', median(ts), rep);
  end
  calls = 2000;
  t = tic; for i = 1:calls, d = bx_read(h); end
  bx_emit(fid, 'putc', 'Getc (empty)', subj, 'us', toc(t) / calls * 1e6, rep);
  try
    if isempty(h)
      t = tic; for i = 1:calls, [a, b, c, e] = uartbox; end
    else
      t = tic; for i = 1:calls, p = getpinstatus(h); end
    end
    bx_emit(fid, 'putc', 'Getflag', subj, 'us', toc(t) / calls * 1e6, rep);
  catch err
    printf('Getflag %s: %s\n', subj, err.message);
  end
  bx_close(h); clear h
  printf('putc %s rep %d done\n', subj, rep);
end
fclose(fid);
